# Calls through a peer connection handle against the same calls from a bare RPC client, both on loopback
# TLS links with deflate to the relay manager's local server, with a user database of the benchmark's own.
find_package(OpenSSL REQUIRED)
target_link_libraries(${name} PRIVATE Logic Data dba comm applog json OpenSSL::SSL OpenSSL::Crypto)
