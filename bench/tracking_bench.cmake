# The batch detector with tracking on and off on face_detection_bench's frames and models, and the
# tracker's per-frame work on synthetic detections.
target_link_libraries(${name} PRIVATE core_detection core_detection_threaded core_tracking)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
