target_link_libraries(${target} PRIVATE tovimar_shell_gtk)
# The tests that start the application program as a child process find it beside
# the tests folder of the build tree.
add_dependencies(${target} Tovimar)
# The sharing server's guest tests use the sharing tests' fixture.
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/share/share_fixture.cpp)
