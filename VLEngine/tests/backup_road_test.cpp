// Online backup through the engine program: tools/rpc/backup_road.py backs a library up with one engine
// and restores it with another into a fresh HOME, against the stand-in backup server, over JSON lines.
// The road runs in a network namespace of its own with only loopback up, shared by the stand-in and
// both engines; each engine runs in private mount and IPC namespaces (needs root).

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace backup_road {

using namespace engine_test_support;

TEST(BackupRoad, BackupRestoreToAFreshHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    // Outside /tmp, which each engine's namespace hides; the program is copied there for the same reason.
    std::filesystem::path const work = make_work_folder("backup");
    ASSERT_FALSE(work.empty());
    std::filesystem::path const program = copy_engine_into(work);
    auto const [status, out] = run_program(
        {"/usr/bin/unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", "/usr/bin/python3",
         tool_path("rpc/backup_road.py"), program.string(), (work / "w").string()});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "backup ok\n");
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

} // namespace backup_road
