# "copy" of an album tree with its photos, faces and thumbnails inside one library, in its three phases.
target_link_libraries(${name} PRIVATE Logic Data dba comm applog json sqlite)
