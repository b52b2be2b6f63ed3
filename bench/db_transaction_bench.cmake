# Unique and shared transactions of the database layer against the same statements on the SQLite C API.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE dba applog SQLite::SQLite3)
