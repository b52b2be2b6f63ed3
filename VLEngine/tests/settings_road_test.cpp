// Library management, settings and support requests through the engine program:
// tools/rpc/settings_road.py runs the engine against the stand-in account server over JSON lines and
// reads the closed user database with Python's sqlite3 (each engine in private mount and IPC namespaces;
// needs root).

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace settings_road {

using namespace engine_test_support;

TEST(SettingsRoad, LibrariesSettingsAndSupportRequests) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    // Outside /tmp, which each engine's namespace hides; the program is copied there for the same reason.
    std::filesystem::path const work = make_work_folder("settings");
    ASSERT_FALSE(work.empty());
    std::filesystem::path const program = copy_engine_into(work);
    auto const [status, out] = run_program(
        {"/usr/bin/python3", tool_path("rpc/settings_road.py"), program.string(), (work / "w").string()});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "settings ok\n");
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

} // namespace settings_road
