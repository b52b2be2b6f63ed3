// Face detection through the engine program: tools/rpc/face_detection_road.py copies twenty photos of the
// generator's face drawing into a library, runs the engine with detection on and the generator's engine
// models, and reads the closed library with Python's sqlite3 (each engine in private mount and IPC
// namespaces; needs root).

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace face_detection_road {

using namespace engine_test_support;

TEST(FaceDetectionRoad, TwentyPhotosGetTheirFaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    char const* models = std::getenv("FACEGEN_MODELS");
    ASSERT_NE(models, nullptr) << "the facegen_models fixture names the generated models";
    // Outside /tmp, which each engine's namespace hides; the program is copied there for the same reason.
    std::filesystem::path const work = make_work_folder("facedet");
    ASSERT_FALSE(work.empty());
    std::filesystem::path const program = copy_engine_into(work);
    auto const [status, out] =
        run_program({"/usr/bin/python3", tool_path("rpc/face_detection_road.py"), program.string(),
                     (work / "w").string(), std::string(models) + "/engine"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "face detection ok\n");
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

// tools/rpc/face_detection_kill.py: the engine killed with SIGKILL at three moments of the detection of 200
// photos and started again; every photo ends with exactly its faces and every file is intact.
TEST(FaceDetectionRoad, KilledWhileDetectingAndStartedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    char const* models = std::getenv("FACEGEN_MODELS");
    ASSERT_NE(models, nullptr) << "the facegen_models fixture names the generated models";
    std::filesystem::path const work = make_work_folder("facekill");
    ASSERT_FALSE(work.empty());
    std::filesystem::path const program = copy_engine_into(work);
    auto const [status, out] =
        run_program({"/usr/bin/python3", tool_path("rpc/face_detection_kill.py"), program.string(),
                     (work / "w").string(), std::string(models) + "/engine"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "killed detection ok\n");
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

// tools/rpc/face_detection_pause.py: pausing and resuming detection through the local interface, with
// a JSON-lines client on the engine's loopback port; closing the pausing connection lets photos through.
TEST(FaceDetectionRoad, PausedAndResumedThroughTheInterface) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    char const* models = std::getenv("FACEGEN_MODELS");
    ASSERT_NE(models, nullptr) << "the facegen_models fixture names the generated models";
    std::filesystem::path const work = make_work_folder("facepause");
    ASSERT_FALSE(work.empty());
    std::filesystem::path const program = copy_engine_into(work);
    auto const [status, out] =
        run_program({"/usr/bin/python3", tool_path("rpc/face_detection_pause.py"), program.string(),
                     (work / "w").string(), std::string(models) + "/engine"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "detection pause ok\n");
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

} // namespace face_detection_road
