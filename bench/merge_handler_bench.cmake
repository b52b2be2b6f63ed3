# mergeLibrary through a local session against INSERT ... SELECT from the attached source through the C API.
target_link_libraries(${name} PRIVATE Logic Data dba comm applog json sqlite SQLite::SQLite3)
