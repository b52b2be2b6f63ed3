# Connections against a plain Boost.Asio pair over loopback, and zlib on its own.
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(${name} PRIVATE comm OpenSSL::Crypto ZLIB::ZLIB)
