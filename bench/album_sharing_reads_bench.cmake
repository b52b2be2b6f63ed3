# "albumsGetPermissions" on a local interface session, walking an album chain 1,000 deep.
target_link_libraries(${name} PRIVATE Logic Data dba comm applog json sqlite)
