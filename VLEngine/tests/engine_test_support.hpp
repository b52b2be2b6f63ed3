#pragma once

// What the tests that start the engine program share: running a checker program without a shell and
// collecting its output, a work folder outside /tmp with a copy of the program, and the environment an
// engine gets (its own HOME, the search path and the sanitizer settings of the test).

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "run_program.hpp"

namespace engine_test_support {

// Where an engine under test finds the account server and the download notification page unless a test
// gives it stand-ins: a closed loopback port.
inline constexpr char const* closed_server = "127.0.0.1:9";

using json_test::read_all;
using json_test::run_options;
using json_test::run_program;

// A new folder under /var/tmp named after `what` (outside /tmp, which each engine's namespace hides);
// an empty path when it cannot be made.
inline std::filesystem::path make_work_folder(std::string const& what) {
    std::string tmpl = "/var/tmp/vlengine-" + what + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

// Copies the engine program into `folder` (made if missing), with the face library and the raw image
// library beside it (the program looks there first), and returns the copy's path. The namespace hides
// the host's /tmp, where the build folder may live, so the engines run the copies.
inline std::filesystem::path copy_engine_into(std::filesystem::path const& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::path program = folder / "VLEngine";
    std::filesystem::copy_file(VLENGINE_PATH, program);
    for (char const* library : {VISIMARK_SDK_PATH, VISIMARK_RAW_IMAGE_PATH})
        std::filesystem::copy_file(library, folder / std::filesystem::path(library).filename());
    return program;
}

// The environment of an engine or checker: HOME as given, and PATH and the sanitizer settings as the
// test has them.
inline std::vector<std::string> engine_env(std::filesystem::path const& home) {
    std::vector<std::string> env{"HOME=" + home.string()};
    for (char const* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (char const* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
}

// The path of a checker program of the source tree's tools/ folder.
inline std::string tool_path(std::string const& name) {
    return std::string(VL_SOURCE_DIR) + "/tools/" + name;
}

} // namespace engine_test_support
