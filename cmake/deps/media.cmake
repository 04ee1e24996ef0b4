# Media tools: JPEG/PNG thumbnails are scaled in-process with OpenCV. Debian's
# per-module packages ship neither a CMake config nor a pkg-config file, so the
# libraries are found one by one.
find_path(TOVIMAR_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(m core imgproc imgcodecs)
  find_library(TOVIMAR_OPENCV_${m} opencv_${m} REQUIRED)
  target_link_libraries(tovimar_core_deps INTERFACE ${TOVIMAR_OPENCV_${m}})
endforeach()
target_include_directories(tovimar_core_deps SYSTEM INTERFACE ${TOVIMAR_OPENCV_INCLUDE})
