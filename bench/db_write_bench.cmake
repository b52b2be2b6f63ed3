# Writes of the database layer against the same rows written through raw prepared statements.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE dba applog SQLite::SQLite3)
