// The first road of a photo through the engine program: dropped into the library folder, listed by a
// live query, delivered over HTTP (tools/rpc/photo_delivery_road.py, which starts the engine in private
// mount and IPC namespaces; needs root).

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace photo_delivery_road {

using namespace engine_test_support;

TEST(PhotoDeliveryRoad, DroppedPhotoIsListedAndServedOverHttp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    std::filesystem::path const work = make_work_folder("road");
    ASSERT_FALSE(work.empty());
    // The namespace hides the host's /tmp, where the build folder may live: run a copy of the program.
    std::filesystem::path const program = copy_engine_into(work);
    auto const [status, out] =
        run_program({"/usr/bin/python3", tool_path("rpc/photo_delivery_road.py"),
                     program.string(), work.string()});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "road ok\n");
    std::filesystem::remove_all(work);
}

} // namespace photo_delivery_road
