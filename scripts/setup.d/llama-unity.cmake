# Included by llama.cpp's CMake after each of its project() calls (llama.sh passes
# it as CMAKE_PROJECT_INCLUDE). Once the whole tree is read, the libraries outside
# ggml's compute kernels are compiled as unity builds, batches of source files
# each compiled as one: their many small files include the same heavy headers,
# which a batch then reads once. The few files that cannot share a batch (a
# specialisation after its use, a guard against internal headers, a static
# helper of the same name as another file's) stay apart.
include("${CMAKE_CURRENT_LIST_DIR}/ggml-unity.cmake")
if(NOT COMMAND tovimar_llama_unity)
  function(tovimar_llama_unity)
    set_target_properties(llama-common mtmd PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    set_source_files_properties("${CMAKE_SOURCE_DIR}/common/json.cpp" TARGET_DIRECTORY llama-common
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    set_source_files_properties("${CMAKE_SOURCE_DIR}/tools/mtmd/mtmd-helper.cpp"
      "${CMAKE_SOURCE_DIR}/tools/mtmd/mtmd-helper-gen.cpp" TARGET_DIRECTORY mtmd
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    # llama.cpp batches only its model files; its core files join them here.
    get_target_property(core llama SOURCES)
    list(FILTER core INCLUDE REGEX "\\.cpp$")
    list(FILTER core EXCLUDE REGEX "^/")
    list(TRANSFORM core PREPEND "${CMAKE_SOURCE_DIR}/src/")
    set_source_files_properties(${core} TARGET_DIRECTORY llama PROPERTIES SKIP_UNITY_BUILD_INCLUSION OFF)
    tovimar_ggml_unity()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL tovimar_llama_unity)
endif()
