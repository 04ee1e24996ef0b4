target_compile_definitions(${target} PRIVATE TOVIMAR_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")
add_dependencies(${target} Tovimar)
list(APPEND extra_test_properties TIMEOUT 900)
# The word-search flow serves the real text models, adapted as the on-screen-text tests adapt them.
include(${CMAKE_CURRENT_LIST_DIR}/../analysis/ocr/extra.cmake)
