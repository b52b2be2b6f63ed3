# Thumbnails and whole-picture JPEG coding of a 12-megapixel photo, against vipsthumbnail, djpeg and
# cjpeg (Debian's libvips-tools and libjpeg-turbo-progs) run on the same files.
target_link_libraries(${name} PRIVATE cvext Boost::filesystem)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
