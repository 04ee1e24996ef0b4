# Build settings of the model downloads: the primary model server and its regional mirror.
set(TOVIMAR_MODELS_PRIMARY_URL "https://models.tovimar.org" CACHE STRING "Base URL of the model server")
set(TOVIMAR_MODELS_MIRROR_URL "https://models.tovimar.cn" CACHE STRING "Base URL of the model mirror for mainland China")
if(NOT DEFINED TOVIMAR_DEVELOPMENT_LOOKUPS)
  option(TOVIMAR_DEVELOPMENT_LOOKUPS
    "Look for the runtime library, models and helper programs in the source tree (off for release builds)" ON)
endif()
if(TOVIMAR_DEVELOPMENT_LOOKUPS)
  set(TOVIMAR_DEVELOPMENT_LOOKUPS_VALUE true)
else()
  set(TOVIMAR_DEVELOPMENT_LOOKUPS_VALUE false)
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/inference/models_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/models_config.hpp @ONLY)
