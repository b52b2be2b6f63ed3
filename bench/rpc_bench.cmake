# RPC echo through the RPC test server against a plain Boost.Asio line-echo server; the harness itself
# uses nothing of comm.
target_link_libraries(${name} PRIVATE Boost::system)
target_compile_definitions(${name} PRIVATE RPC_TEST_SERVER="$<TARGET_FILE:rpc_test_server>")
add_dependencies(${name} rpc_test_server)
target_compile_definitions(${name} PRIVATE UI_TEST_SERVER="$<TARGET_FILE:ui_test_server>")
add_dependencies(${name} ui_test_server)
