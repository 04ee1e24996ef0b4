target_compile_definitions(${target} PRIVATE TOVIMAR_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")
add_dependencies(${target} Tovimar)
set(extra_test_properties TIMEOUT 900)
