# The face library wrapper against the same C calls made directly, on the library's generated models.
find_path(VL_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(VL_OPENCV_CORE opencv_core REQUIRED)
target_include_directories(${name} SYSTEM PRIVATE ${VL_OPENCV_INCLUDE})
target_link_libraries(${name} PRIVATE vmk applog ${VL_OPENCV_CORE})
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
