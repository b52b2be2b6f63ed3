# Loading the detection models of the generator's bench preset, beside a raw walk of the same files.
target_link_libraries(${name} PRIVATE core_detection_models)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
