# The face search of one image (Detector::search_image) and the serial and batch detectors beside OpenCV's
# cascade classifier on the same images; OpenCV's object detection module and its frontal face cascade
# (opencv-data) serve this benchmark only.
find_package(OpenMP REQUIRED)
find_library(VL_OPENCV_OBJDETECT opencv_objdetect REQUIRED)
target_link_libraries(${name} PRIVATE core_detection core_detection_threaded vl_opencv_reference ${VL_OPENCV_OBJDETECT} OpenMP::OpenMP_CXX)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
