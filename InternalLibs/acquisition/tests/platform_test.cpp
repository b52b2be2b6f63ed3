#include "acquisition/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace {

// Restores an environment variable when the test ends.
struct saved_env {
    std::string name;
    bool had;
    std::string value;
    explicit saved_env(char const* n)
        : name(n), had(std::getenv(n) != nullptr), value(had ? std::getenv(n) : "") {}
    ~saved_env() {
        if (had)
            setenv(name.c_str(), value.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

TEST(Platform, ApplicationSupportFolder) {
    saved_env home("HOME"), xdg("XDG_DATA_HOME");
    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(platform::application_support_folder(), "/home/someone/.local/share");

    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(platform::application_support_folder(), "/srv/data");

    setenv("XDG_DATA_HOME", "relative/data", 1); // not absolute: ignored
    EXPECT_EQ(platform::application_support_folder(), "/home/someone/.local/share");

    unsetenv("XDG_DATA_HOME");
    setenv("HOME", std::string(2000, 'h').insert(0, "/").c_str(), 1);
    EXPECT_EQ(platform::application_support_folder().string().size(),
              1023u + std::string("/.local/share").size());

    unsetenv("HOME");
    EXPECT_FALSE(platform::application_support_folder().empty());
}

TEST(Platform, MachineFacts) {
    EXPECT_EQ(platform::processor_count(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(platform::processor_count(), 1u);

    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kib = 0;
    meminfo >> key >> kib;
    ASSERT_EQ(key, "MemTotal:");
    EXPECT_EQ(platform::physical_memory_mb(), kib / 1024);

    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(platform::os_version(), std::string("OS X ") + u.release);
    EXPECT_EQ(platform::machine_name(), "Macintosh");
}

} // namespace
