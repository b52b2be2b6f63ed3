# The recognizer's similarity scores on a full-size synthetic model, beside numpy and the memory limit.
target_link_libraries(${name} PRIVATE core_recognition)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
