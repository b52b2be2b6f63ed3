// The independent clients in tools/ against the RPC test server over loopback.

#include "comm_test_support.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RpcClients, PythonJsonClientChecksTheTestServer) {
    auto const [status, out] = comm_test::run_command(std::string("python3 ") + VL_SOURCE_DIR +
                                                      "/tools/rpc/rpc_check.py " + RPC_TEST_SERVER + " 2>&1");
    EXPECT_EQ(status, 0) << out;
}

} // namespace
