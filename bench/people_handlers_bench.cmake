# The person list through the interface handler against the same answer from hand-written SQL.
target_link_libraries(${name} PRIVATE Logic Data dba comm applog json sqlite SQLite::SQLite3)
