# The library merge against copying the same rows with the sqlite3 CLI.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Data dba applog json SQLite::SQLite3)
