# Face suggestions and the json form of faces through the library tables, against the same statements
# through the SQLite C API.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Data dba applog comm SQLite::SQLite3)
