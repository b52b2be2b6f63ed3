# Whole-table queries of the database layer against the same rows read with the SQLite C API.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE dba applog SQLite::SQLite3)
