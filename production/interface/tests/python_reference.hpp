#pragma once

// Runs a Python script with Debian's interpreter (numpy and the XML parser are there) and returns what it
// prints: the independent reference of the interface tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace sdk_test {

// The script reads input on its standard input; argument, when given, is its one command-line argument.
inline std::string run_python(std::string const& script, std::string const& input,
                              std::string const& argument = "") {
    namespace fs = std::filesystem;
    fs::path const dir = fs::temp_directory_path() / ("vmk_sdk_python_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "script.py") << script;
    std::ofstream(dir / "input.txt") << input;
    std::ofstream(dir / "argument.txt") << argument;
    std::string const command = "/usr/bin/python3 " + (dir / "script.py").string() + " \"$(cat " +
                                (dir / "argument.txt").string() + ")\" < " + (dir / "input.txt").string();
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    fs::remove_all(dir);
    return output;
}

} // namespace sdk_test
