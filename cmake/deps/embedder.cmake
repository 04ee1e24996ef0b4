# The embedders: Unicode normalisation and categories (utf8proc), Unicode regular
# expressions (PCRE2) for the tokenizers, and OpenCV for decoding frames and photos.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(_cv core imgproc imgcodecs)
  find_library(OPENCV_${_cv}_LIBRARY opencv_${_cv} REQUIRED)
  list(APPEND _tovimar_opencv_libs ${OPENCV_${_cv}_LIBRARY})
endforeach()
target_include_directories(tovimar_core_deps SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(tovimar_core_deps INTERFACE PkgConfig::UTF8PROC PkgConfig::PCRE2 ${_tovimar_opencv_libs})
