# Live queries of "photos" on a local session over loopback, against the same statement through the SQLite
# C API and the window difference computed in isolation.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Logic Data dba applog comm json SQLite::SQLite3)
