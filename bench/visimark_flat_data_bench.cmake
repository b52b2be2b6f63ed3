# Flat data through the interface against the core codec, and the clusterer against scipy's linkage.
target_link_libraries(${name} PRIVATE visimark_sdk_objects)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
