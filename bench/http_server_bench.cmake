# The engine's HTTP server against a Boost.Beast server in the same executable.
target_link_libraries(${name} PRIVATE comm)
