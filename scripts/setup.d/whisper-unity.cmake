# Included by whisper.cpp's CMake after each of its project() calls (whisper.sh
# passes it as CMAKE_PROJECT_INCLUDE). Once the whole tree is read, ggml's files
# outside its compute kernels and the example programs' small helper files are
# compiled as unity batches (ggml-unity.cmake). The audio file reader (the
# decoders of a header-only audio library) stays apart and is optimised at -O1:
# at -O3 that one file took a third of the step's compile time, and reading
# the audio is a sliver of a transcription's time beside the model.
include("${CMAKE_CURRENT_LIST_DIR}/ggml-unity.cmake")
if(NOT COMMAND tovimar_whisper_unity)
  function(tovimar_whisper_unity)
    tovimar_ggml_unity()
    tovimar_unity_group(common helpers "(^|/)common\\.cpp$" "common-ggml\\.cpp$" "grammar-parser\\.cpp$")
    set_source_files_properties("${CMAKE_SOURCE_DIR}/examples/common-whisper.cpp" TARGET_DIRECTORY common
      PROPERTIES COMPILE_OPTIONS -O1)
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL tovimar_whisper_unity)
endif()
