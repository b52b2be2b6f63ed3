# The whole-file encryption and checked decryption of photo mail, beside raw EVP AES-128-CBC and Tiger.
find_package(OpenSSL REQUIRED)
target_link_libraries(${name} PRIVATE Data icache OpenSSL::Crypto)
