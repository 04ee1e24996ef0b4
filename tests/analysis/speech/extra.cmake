# The speech tests run the real whisper-cli on a tiny random-weight model they
# write with make_tiny_whisper.py (Debian's python3 and numpy), on speech made
# with espeak-ng.
find_program(TOVIMAR_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(TOVIMAR_ESPEAK espeak-ng REQUIRED)
add_dependencies(${target} whisper_cli_copy)
target_compile_definitions(${target} PRIVATE
  TOVIMAR_WHISPER_CLI_BIN="${CMAKE_BINARY_DIR}/whisper-cli"
  TOVIMAR_TEST_PYTHON="${TOVIMAR_TEST_PYTHON}"
  TOVIMAR_ESPEAK="${TOVIMAR_ESPEAK}"
  TOVIMAR_TINY_WHISPER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/make_tiny_whisper.py")
