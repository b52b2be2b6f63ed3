# The clustering core against scipy on one score table, and an empty job through the job runner (whose
# source is built in here, so that the benchmark needs none of the engine's other libraries).
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/VLEngine/Logic/src/faces/ParallelJob.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/InternalLibs/vmk/src
                                           ${PROJECT_SOURCE_DIR}/VLEngine/Logic/src/faces)
target_link_libraries(${name} PRIVATE vmk applog acquisition Boost::thread)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
