// Album sharing rules through a running engine (tools/album_permissions_check.py): the writer's cases with
// their undo records, the inheritance chains, rule sets checked against a model of the ranking and level
// walk, a stored parent cycle and a stored table name of another form. The engines run in private mount and
// IPC namespaces with HOME in the test's own folder, which needs root.

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using namespace engine_test_support;

TEST(AlbumPermissionsEngine, RulesThroughTheEngine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    fs::path const work = make_work_folder("perms");
    ASSERT_FALSE(work.empty());
    // The engines' private /tmp hides the host's, where the build folder may live: run a copy.
    fs::path const program = copy_engine_into(work / "bin");
    auto const [code, output] =
        run_program({"python3", tool_path("album_permissions_check.py"),
                     program.string(), (work / "run").string()},
                    {.env = engine_env(work / "home"), .with_stderr = true});
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("ok\n"), std::string::npos) << output;
    fs::remove_all(work);
}

} // namespace
