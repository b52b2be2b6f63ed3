# The transfer start and the transfer list through the interface handlers, against the same rows written
# and read with prepared statements through the SQLite C API.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Logic Data dba applog comm json sqlite SQLite::SQLite3)
