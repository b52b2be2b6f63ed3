# Calls through a peer connection handle against the same calls from a bare RPC client, both on loopback
# TLS links with deflate to one server.
find_package(OpenSSL REQUIRED)
target_link_libraries(${name} PRIVATE Logic comm applog json OpenSSL::SSL OpenSSL::Crypto)
