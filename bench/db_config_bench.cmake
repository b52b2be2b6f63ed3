# Cached reads of the user and library configuration stores against the same SELECT through the SQLite C
# API, and the opening of a current library of 100,000 photos.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Data dba applog comm SQLite::SQLite3)
