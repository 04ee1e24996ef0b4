# ONNX Runtime: only its C API headers are compiled against; the shared library
# is opened at run time (dlopen). scripts/setup unpacks both into the third-party cache.
set(TOVIMAR_ONNXRUNTIME_VERSION 1.29.0)
if(DEFINED ENV{TOVIMAR_THIRD_PARTY})
  set(_tovimar_third_party $ENV{TOVIMAR_THIRD_PARTY})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_tovimar_third_party $ENV{XDG_CACHE_HOME}/tovimar-third-party)
else()
  set(_tovimar_third_party $ENV{HOME}/.cache/tovimar-third-party)
endif()
set(TOVIMAR_ONNXRUNTIME_ROOT ${_tovimar_third_party}/onnxruntime-${TOVIMAR_ONNXRUNTIME_VERSION}
    CACHE PATH "Folder holding include/onnxruntime_c_api.h and lib/libonnxruntime.so.1")
if(NOT EXISTS ${TOVIMAR_ONNXRUNTIME_ROOT}/include/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime headers not found in ${TOVIMAR_ONNXRUNTIME_ROOT}: run scripts/setup")
endif()
target_include_directories(tovimar_core_deps SYSTEM INTERFACE ${TOVIMAR_ONNXRUNTIME_ROOT}/include)

# A development build finds the runtime library in the source tree's resources folder,
# where it is linked to the unpacked copy (the link is not part of the repository).
option(TOVIMAR_DEVELOPMENT_LOOKUPS
  "Look for the runtime library, models and helper programs in the source tree (off for release builds)" ON)
if(TOVIMAR_DEVELOPMENT_LOOKUPS)
  file(MAKE_DIRECTORY ${CMAKE_SOURCE_DIR}/resources/onnxruntime)
  file(CREATE_LINK ${TOVIMAR_ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1
       ${CMAKE_SOURCE_DIR}/resources/onnxruntime/libonnxruntime.so.1 SYMBOLIC)
endif()
