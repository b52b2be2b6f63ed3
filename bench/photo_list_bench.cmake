# The interface's photo list and summary through a local session, against the same statement through the
# SQLite C API.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Logic Data dba applog comm SQLite::SQLite3)
