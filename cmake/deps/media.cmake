# Media tools: still pictures are decoded and encoded with libjpeg-turbo and libpng;
# thumbnails are scaled with OpenCV's imgproc. Debian's per-module OpenCV packages
# ship neither a CMake config nor a pkg-config file, so its libraries are found one
# by one. OpenCV's imgcodecs (which loads GDAL, GDCM, Poppler and more) stays out of
# the program; only the tests and benchmarks use it, to make their fixtures.
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_path(TOVIMAR_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(m core imgproc)
  find_library(TOVIMAR_OPENCV_${m} opencv_${m} REQUIRED)
  target_link_libraries(tovimar_core_deps INTERFACE ${TOVIMAR_OPENCV_${m}})
endforeach()
target_include_directories(tovimar_core_deps SYSTEM INTERFACE ${TOVIMAR_OPENCV_INCLUDE})
target_link_libraries(tovimar_core_deps INTERFACE JPEG::JPEG PNG::PNG)

find_library(TOVIMAR_OPENCV_imgcodecs opencv_imgcodecs REQUIRED)
add_library(tovimar_fixture_codecs INTERFACE)
target_link_libraries(tovimar_fixture_codecs INTERFACE ${TOVIMAR_OPENCV_imgcodecs})

# Clips are read inside the program (one decode for the scene cuts, seeks for
# the frame images) with Debian's libavformat, libavcodec and libavfilter.
# Only the libraries are linked: their headers are on the compiler's own path,
# and the other files' compile lines stay as they are.
pkg_check_modules(TOVIMAR_LIBAV REQUIRED libavformat libavcodec libavfilter libswscale libavutil)
target_link_libraries(tovimar_core_deps INTERFACE ${TOVIMAR_LIBAV_LINK_LIBRARIES})
