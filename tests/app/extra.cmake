# The application program itself, for the tests that start it as a child process.
add_dependencies(${target} Tovimar)
target_compile_definitions(${target} PRIVATE TOVIMAR_PROGRAM="$<TARGET_FILE:Tovimar>")
