# The face recognition service's loading, clustering and suggestions on libraries of labelled faces (from
# the wrapper's test helpers), beside the same reads and comparisons made with SQLite's and the face
# library's C interfaces.
find_package(SQLite3 REQUIRED)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/InternalLibs/vmk/tests
                                           ${PROJECT_SOURCE_DIR}/InternalLibs/sqlite/tests
                                           ${PROJECT_SOURCE_DIR}/VLEngine/Data/tests
                                           ${PROJECT_SOURCE_DIR}/VLEngine/Logic/src/faces)
target_include_directories(${name} SYSTEM PRIVATE ${VL_OPENCV_INCLUDE_DIR})
target_link_libraries(${name} PRIVATE Logic Data dba sqlite applog vmk SQLite::SQLite3)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
