# The face library's cascade stage kernels and arbitrator, on synthetic features and on the generator's
# bench models.
target_link_libraries(${name} PRIVATE core_detection)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
