# whisper-cli, the speech recogniser, built by scripts/setup.d/whisper.sh into the
# third-party cache and copied beside Tovimar, where the helper lookup finds it.
set(whisper_version 1.9.1)
if(DEFINED ENV{TOVIMAR_THIRD_PARTY})
  set(whisper_third_party "$ENV{TOVIMAR_THIRD_PARTY}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(whisper_third_party "$ENV{XDG_CACHE_HOME}/tovimar-third-party")
else()
  set(whisper_third_party "$ENV{HOME}/.cache/tovimar-third-party")
endif()
set(TOVIMAR_WHISPER_CLI "${whisper_third_party}/whisper.cpp-${whisper_version}/bin/whisper-cli" CACHE FILEPATH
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
