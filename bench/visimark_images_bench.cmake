# The face library's images, raw-image reading, JPEG thumbnails and sparse score matrices against OpenCV,
# libjpeg's own memory streams and a dense array of 16-bit rows. Debian's core and imgproc packages ship no
# CMake package file, so the headers and libraries are found directly.
find_package(JPEG REQUIRED)
find_path(VL_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(VL_OPENCV_CORE opencv_core REQUIRED)
find_library(VL_OPENCV_IMGPROC opencv_imgproc REQUIRED)
target_include_directories(${name} SYSTEM PRIVATE ${VL_OPENCV_INCLUDE})
target_link_libraries(${name} PRIVATE core_types ${VL_OPENCV_IMGPROC} ${VL_OPENCV_CORE} JPEG::JPEG)
