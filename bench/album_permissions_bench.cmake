# Album sharing rules: lookups computed and cached, and a photo count through the engine's condition
# against the same restriction written by hand through the SQLite C API.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Data dba applog SQLite::SQLite3)
