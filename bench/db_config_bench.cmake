# Cached reads of the user and library configuration stores against the same SELECT through the SQLite C API.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Data dba applog SQLite::SQLite3)
