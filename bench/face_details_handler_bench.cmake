# getFaceDetails through a local session against the same rows read and sorted through the SQLite C API.
target_link_libraries(${name} PRIVATE Logic Data dba comm applog json sqlite SQLite::SQLite3)
