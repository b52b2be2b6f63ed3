# The face library's image transforms beside the OpenCV compositions that do the same work.
find_package(OpenMP REQUIRED)
target_link_libraries(${name} PRIVATE core_image_transformation vl_opencv_reference OpenMP::OpenMP_CXX)
