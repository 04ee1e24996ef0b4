# The page test drives Chromium through the interface's playwright-core.
target_compile_definitions(${target} PRIVATE TOVIMAR_SHARE_TEST_DIR="${dir}" TOVIMAR_UI_DIR="${CMAKE_SOURCE_DIR}/ui")
