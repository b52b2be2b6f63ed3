# The face detection service's photos per second beside a loop of the same decoding, shrinking and face
# library calls; the service's per-photo header lives in the Logic library's sources.
find_package(SQLite3 REQUIRED)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/VLEngine/Logic/src/faces)
target_include_directories(${name} SYSTEM PRIVATE ${VL_OPENCV_INCLUDE_DIR})
target_link_libraries(${name} PRIVATE Logic Data dba sqlite cvext acquisition applog vmk SQLite::SQLite3)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
