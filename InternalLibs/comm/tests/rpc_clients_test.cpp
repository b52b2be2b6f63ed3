// The independent clients in tools/ against the RPC test server over loopback.

#include "comm_test_support.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RpcClients, PythonJsonClientChecksTheTestServer) {
    auto const [status, out] = comm_test::run_command(std::string("python3 ") + VL_SOURCE_DIR +
                                                      "/tools/rpc/rpc_check.py " + RPC_TEST_SERVER + " 2>&1");
    EXPECT_EQ(status, 0) << out;
}

// Peak memory of the test server under input it cannot take whole: a call that inflates to 2 GiB,
// 1 GiB of deflated blanks between two calls, 20,000 calls of 1 KiB from a client that does not read
// (the server stops reading).
TEST(RpcClients, PythonJsonClientChecksBoundedMemory) {
    auto const [status, out] =
        comm_test::run_command(std::string("python3 ") + VL_SOURCE_DIR + "/tools/rpc/rpc_check.py " +
                               RPC_TEST_SERVER + " memory 2>&1");
    EXPECT_EQ(status, 0) << out;
}

// 100,000 small pipelined calls from a client that reads nothing until it has sent them all: the peak
// stays bounded and every reply arrives in order.
TEST(RpcClients, PythonJsonClientChecksPipelinedCalls) {
    auto const [status, out] =
        comm_test::run_command(std::string("python3 ") + VL_SOURCE_DIR + "/tools/rpc/rpc_check.py " +
                               RPC_TEST_SERVER + " pipelined 2>&1");
    EXPECT_EQ(status, 0) << out;
}

} // namespace

namespace {

// The AMF3 client needs node and the codec installed beside it (cd tools/amf3 && npm ci --ignore-scripts).
TEST(RpcClients, NodeAmf3ClientChecksTheTestServer) {
    std::string const dir = std::string(VL_SOURCE_DIR) + "/tools/amf3";
    if (comm_test::run_command("command -v node >/dev/null && test -d " + dir + "/node_modules/amf3-ts")
            .first != 0)
        GTEST_SKIP() << "node or tools/amf3/node_modules missing";
    auto const [status, out] =
        comm_test::run_command("node " + dir + "/rpc_check.js " + RPC_TEST_SERVER + " 2>&1");
    EXPECT_EQ(status, 0) << out;
}

} // namespace
