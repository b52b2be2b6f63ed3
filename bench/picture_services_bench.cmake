# Photo thumbnails and renderings of the library against the decoded-photos path, the SQLite C API and
# vipsthumbnail (Debian's libvips-tools) on the same 12-megapixel files.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE Data cvext dba comm applog icache SQLite::SQLite3 Boost::filesystem)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
