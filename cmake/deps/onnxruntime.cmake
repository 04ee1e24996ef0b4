# ONNX Runtime: only its C API headers are compiled against; the shared library
# is opened at run time (dlopen). scripts/setup unpacks both into the third-party cache.
include(${CMAKE_SOURCE_DIR}/cmake/third_party.cmake)
set(TOVIMAR_ONNXRUNTIME_ROOT ${TOVIMAR_THIRD_PARTY_DIR}/onnxruntime-${TOVIMAR_ONNXRUNTIME_VERSION}
    CACHE PATH "Folder holding include/onnxruntime_c_api.h and lib/libonnxruntime.so.1")
if(NOT EXISTS ${TOVIMAR_ONNXRUNTIME_ROOT}/include/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime headers not found in ${TOVIMAR_ONNXRUNTIME_ROOT}: run scripts/setup")
endif()
target_include_directories(tovimar_core_deps SYSTEM INTERFACE ${TOVIMAR_ONNXRUNTIME_ROOT}/include)

# A development build finds the runtime library beside its programs (the lookup
# takes the library's bare name from the program's folder): a link to the
# unpacked copy in each build folder that holds programs, never in the source tree.
include(${CMAKE_SOURCE_DIR}/cmake/development_lookups.cmake)
function(tovimar_runtime_library_beside_programs folder)
  if(TOVIMAR_DEVELOPMENT_LOOKUPS)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${TOVIMAR_ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1 ${folder}/libonnxruntime.so.1 SYMBOLIC)
  endif()
endfunction()
tovimar_runtime_library_beside_programs(${CMAKE_BINARY_DIR})
