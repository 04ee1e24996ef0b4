# Build settings of the model downloads: the primary model server and its regional mirror.
set(TOVIMAR_MODELS_PRIMARY_URL "https://models.tovimar.org" CACHE STRING "Base URL of the model server")
set(TOVIMAR_MODELS_MIRROR_URL "https://models.tovimar.cn" CACHE STRING "Base URL of the model mirror for mainland China")
include(${CMAKE_SOURCE_DIR}/cmake/development_lookups.cmake)
configure_file(${CMAKE_SOURCE_DIR}/src/inference/models_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/models_config.hpp @ONLY)
