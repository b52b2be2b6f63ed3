# The clustering core against scipy on one score table, an empty job through the job runner, and the
# comparisons of face recognition on the real library with labelled faces (the runner's and the
# comparisons' sources are built in here, so that the benchmark needs none of the engine's other
# libraries; the labelled faces come from the wrapper's test helpers).
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/VLEngine/Logic/src/faces/ParallelJob.cpp
                               ${PROJECT_SOURCE_DIR}/VLEngine/Logic/src/faces/FaceRecognition_vmk.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/InternalLibs/vmk/src
                                           ${PROJECT_SOURCE_DIR}/InternalLibs/vmk/tests
                                           ${PROJECT_SOURCE_DIR}/InternalLibs/sqlite/tests
                                           ${PROJECT_SOURCE_DIR}/VLEngine/Logic/src/faces
                                           ${PROJECT_SOURCE_DIR}/VLEngine/Logic/include
                                           ${PROJECT_SOURCE_DIR}/VLEngine/Data/include)
target_include_directories(${name} SYSTEM PRIVATE ${VL_OPENCV_INCLUDE_DIR})
target_link_libraries(${name} PRIVATE vmk applog acquisition json dba Boost::thread ${VL_OPENCV_CORE_LIBRARY})
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
