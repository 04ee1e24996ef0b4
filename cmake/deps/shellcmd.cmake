# GIO's D-Bus client: showing a file in the file manager.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(tovimar_core_deps INTERFACE PkgConfig::GIO)

# The updater: where releases are described and the public half of the key that signs them.
if(NOT DEFINED TOVIMAR_MODELS_PRIMARY_URL)
  set(TOVIMAR_MODELS_PRIMARY_URL "https://models.tovimar.org")
endif()
set(TOVIMAR_UPDATE_ENDPOINT "${TOVIMAR_MODELS_PRIMARY_URL}/updates/{{target}}-{{arch}}.json"
  CACHE STRING "Update endpoint ({{target}} and {{arch}} are replaced)")
set(TOVIMAR_UPDATE_PUBLIC_KEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDI1QkIzQjlDQjlGMzE5OQpSV1NaTVovTHViTmJRamZnNVNMaTFEbWhBbWRmVG1Ydi9EV0tXUy9XWENVUlhremZCem5sSXhEYgo="
  CACHE STRING "Base64 of the minisign public-key file that release signatures are checked with")
configure_file(${CMAKE_SOURCE_DIR}/src/updater/updater_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/updater_config.hpp @ONLY)
