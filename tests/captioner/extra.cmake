# The caption tests run the real helper program on tiny models they write with
# llama.cpp's gguf-py (from the same llama.cpp tree) and Debian's numpy.
find_program(TOVIMAR_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TOVIMAR_TEST_PYTHON)
  message(FATAL_ERROR "the caption tests need /usr/bin/python3 with python3-numpy")
endif()
add_dependencies(${target} tovimar-caption)
target_compile_definitions(${target} PRIVATE
  TOVIMAR_CAPTION_BIN="$<TARGET_FILE:tovimar-caption>"
  TOVIMAR_TEST_PYTHON="${TOVIMAR_TEST_PYTHON}"
  TOVIMAR_GGUF_PY="${TOVIMAR_LLAMA_ROOT}/source/gguf-py"
  TOVIMAR_TINY_VLM_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/make_tiny_vlm.py")
