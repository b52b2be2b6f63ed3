# The upload pass of Logic::BackupManager against the stand-in server, beside the direct work.
find_package(OpenSSL REQUIRED)
target_link_libraries(${name} PRIVATE Logic comm icache OpenSSL::Crypto)
target_compile_definitions(${name} PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
