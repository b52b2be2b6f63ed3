// Album copy and move through running engines: tools/album_copy_check.py starts each engine in private
// mount and IPC namespaces with its own HOME (needs root), calls "copy" as an interface client and reads
// the closed library file with the sqlite3 CLI.

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace album_copy_test {

using namespace engine_test_support;

TEST(EngineAlbumCopy, CopyAndMoveCases) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    // Outside /tmp, which each engine's namespace hides; the program is copied there for the same reason.
    std::filesystem::path const work = make_work_folder("copy");
    ASSERT_FALSE(work.empty());
    std::filesystem::path const program = copy_engine_into(work);
    auto const [code, out] =
        run_program({"python3", tool_path("album_copy_check.py"),
                     program.string(), work.string()});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.rfind("ok ", 0), 0U) << out;
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

} // namespace album_copy_test
