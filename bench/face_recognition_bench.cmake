# The face recognition service's loading and clustering on a library of 20,000 labelled faces; the
# labelled faces come from the wrapper's test helpers.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/InternalLibs/vmk/tests
                                           ${PROJECT_SOURCE_DIR}/InternalLibs/sqlite/tests
                                           ${PROJECT_SOURCE_DIR}/VLEngine/Data/tests
                                           ${PROJECT_SOURCE_DIR}/VLEngine/Logic/src/faces)
target_include_directories(${name} SYSTEM PRIVATE ${VL_OPENCV_INCLUDE_DIR})
target_link_libraries(${name} PRIVATE Logic Data dba applog vmk)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
