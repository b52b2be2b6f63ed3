#include "comm_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// curl, raw sockets and h11 (Debian's, hence /usr/bin/python3) against the loopback test server.
TEST(HttpServer, IndependentClientsCheckTheTestServer) {
    if (comm_test::run_command("/usr/bin/python3 -c 'import h11' 2>/dev/null && command -v curl >/dev/null")
            .first != 0)
        GTEST_SKIP() << "python3-h11 or curl missing (tools/deps.sh installs them)";
    auto const [status, out] =
        comm_test::run_command(std::string("/usr/bin/python3 ") + VL_SOURCE_DIR +
                               "/tools/http/http_check.py " + HTTP_TEST_SERVER + " 2>&1");
    EXPECT_EQ(status, 0) << out;
}

} // namespace
