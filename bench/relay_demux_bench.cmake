# Relayed calls through the relay link's endpoint against the same calls to a bare RPC endpoint, both on
# loopback TLS links with deflate.
find_package(OpenSSL REQUIRED)
target_link_libraries(${name} PRIVATE Logic Data dba comm applog json OpenSSL::SSL OpenSSL::Crypto)
