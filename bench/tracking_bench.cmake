# The tracker's per-frame work on synthetic detections.
target_link_libraries(${name} PRIVATE core_tracking)
