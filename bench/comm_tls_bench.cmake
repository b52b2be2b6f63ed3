# TLS connections against a plain Boost.Asio ssl::stream pair over loopback.
find_package(OpenSSL REQUIRED)
target_link_libraries(${name} PRIVATE comm OpenSSL::SSL OpenSSL::Crypto)
