# The batch lighting correction with catalogue stages, beside cv::minMaxLoc over the same windows.
target_link_libraries(${name} PRIVATE core_image_transformation core_detection_models vl_opencv_reference)
