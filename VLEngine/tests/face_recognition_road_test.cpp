// Face recognition through the engine program: tools/rpc/face_recognition_road.py copies a dozen photos of
// the generator's face drawing, of four identities, into a library and runs the engine with detection on
// and the generator's engine models. The faces are grouped by identity, and once a client names a person
// on two faces of one identity the person is suggested for the other faces of that identity and for no
// other face, with the score that Python recomputes from the stored templates through the face library.
// The closed library is read with Python's sqlite3 (each engine in private mount and IPC namespaces;
// needs root).

#include "engine_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace face_recognition_road {

using namespace engine_test_support;

TEST(FaceRecognitionRoad, NamedFacesGiveSuggestionsForTheirIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    char const* models = std::getenv("FACEGEN_MODELS");
    ASSERT_NE(models, nullptr) << "the facegen_models fixture names the generated models";
    // Outside /tmp, which each engine's namespace hides; the program is copied there for the same reason.
    std::filesystem::path const work = make_work_folder("facerec");
    ASSERT_FALSE(work.empty());
    std::filesystem::path const program = copy_engine_into(work);
    auto const [status, out] =
        run_program({"/usr/bin/python3", tool_path("rpc/face_recognition_road.py"), program.string(),
                     (work / "w").string(), std::string(models) + "/engine", VISIMARK_SDK_PATH});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "face recognition ok\n");
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

} // namespace face_recognition_road
