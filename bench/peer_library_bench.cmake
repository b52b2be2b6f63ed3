# The peer library session's photo list, album list and file blocks, against the local interface's photo
# list and pread of the same blocks.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Logic Data dba applog comm json SQLite::SQLite3)
