# Incremental similarity updates of galleries, beside numpy and the memory limit; clustering and ranked
# lists of 500 subjects.
target_link_libraries(${name} PRIVATE core_recognition)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
