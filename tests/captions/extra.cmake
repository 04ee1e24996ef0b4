# The captions pass tests drive the real tovimar-caption on the tiny model pair
# of the caption tests (written with llama.cpp's gguf-py and Debian's numpy), and
# a stand-in helper script that crashes, hangs or answers oddly on request.
find_program(TOVIMAR_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TOVIMAR_TEST_PYTHON)
  message(FATAL_ERROR "the captions tests need /usr/bin/python3 with python3-numpy")
endif()
add_dependencies(${target} tovimar-caption)
target_compile_definitions(${target} PRIVATE
  TOVIMAR_CAPTION_BIN="$<TARGET_FILE:tovimar-caption>"
  TOVIMAR_TEST_PYTHON="${TOVIMAR_TEST_PYTHON}"
  TOVIMAR_GGUF_PY="${TOVIMAR_LLAMA_ROOT}/source/gguf-py"
  TOVIMAR_TINY_VLM_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/../caption/make_tiny_vlm.py"
  TOVIMAR_FAKE_CAPTION_HELPER="${CMAKE_CURRENT_LIST_DIR}/fake_caption_helper.sh")
