# The library statistics of the account link against the same counts in hand-written SQL.
target_link_libraries(${name} PRIVATE Logic Data dba comm applog json sqlite SQLite::SQLite3)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/VLEngine/Logic/src)
