#pragma once

// What the tracking tests share: a temporary folder and the running of a reference script.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tracking_test {

// The folder of the Python references.
inline std::string const reference_dir = std::string(VL_SOURCE_DIR) + "/tools/tracking_ref/";
// Debian's interpreter, which sees numpy, scipy and PIL.
inline std::string const python = "/usr/bin/python3 ";

struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        std::string t = (std::filesystem::temp_directory_path() / "vmk_tracking_XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    temp_dir(temp_dir const&) = delete;
    temp_dir& operator=(temp_dir const&) = delete;
    std::string operator/(std::string const& name) const { return (path / name).string(); }
};

// The command's standard output; status receives its exit status as pclose gives it.
inline std::string run(std::string const& command, int& status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    status = ::pclose(pipe);
    return out;
}

} // namespace tracking_test
