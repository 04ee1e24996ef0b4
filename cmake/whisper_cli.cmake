# whisper-cli, the speech recogniser, built by scripts/setup.d/whisper.sh into the
# third-party cache and copied beside Tovimar, where the helper lookup finds it.
include(${CMAKE_SOURCE_DIR}/cmake/third_party.cmake)
set(TOVIMAR_WHISPER_CLI "${TOVIMAR_THIRD_PARTY_DIR}/whisper.cpp-${TOVIMAR_WHISPER_CPP_VERSION}/bin/whisper-cli" CACHE FILEPATH
    "whisper-cli built by scripts/setup")
if(NOT EXISTS "${TOVIMAR_WHISPER_CLI}")
  message(FATAL_ERROR "whisper-cli is not built at ${TOVIMAR_WHISPER_CLI}: run scripts/setup first")
endif()
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/whisper-cli"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TOVIMAR_WHISPER_CLI}" "${CMAKE_BINARY_DIR}/whisper-cli"
  DEPENDS "${TOVIMAR_WHISPER_CLI}"
  COMMENT "Copying whisper-cli beside Tovimar")
add_custom_target(whisper_cli_copy ALL DEPENDS "${CMAKE_BINARY_DIR}/whisper-cli")
add_dependencies(Tovimar whisper_cli_copy)
