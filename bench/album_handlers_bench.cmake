# The album list and the adding of photos through the interface handlers against the equivalent raw statements.
target_link_libraries(${name} PRIVATE Logic Data dba comm applog json sqlite)
