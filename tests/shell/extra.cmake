target_link_libraries(${target} PRIVATE tovimar_shell_gtk)
target_compile_definitions(${target} PRIVATE TOVIMAR_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")
