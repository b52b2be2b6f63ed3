# The album tree cache and album queries against recursive CTEs and raw SELECTs through the SQLite C API.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Data dba applog SQLite::SQLite3)
