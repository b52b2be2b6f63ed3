# The library worker's import of a photo folder against hashing the same files alone (our Tiger file
# hash, rhash). The worker's own header lives in the Logic library's sources.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/VLEngine/Logic/src/library)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(${name} PRIVATE Logic Data fsmon icache cvext applog comm)
