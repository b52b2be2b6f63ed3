#include "acquisition/platform.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

// At most this many characters of an environment value make up a folder path.
constexpr std::size_t max_env_path = 1023;

std::string env_path(char const* name) {
    char const* v = std::getenv(name);
    if (!v) return {};
    std::string s(v);
    if (s.size() > max_env_path) s.resize(max_env_path);
    return s;
}

std::string home_folder() {
    std::string home = env_path("HOME");
    if (!home.empty()) return home;
    if (passwd const* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

} // namespace

std::filesystem::path application_support_folder() {
    std::string xdg = env_path("XDG_DATA_HOME");
    // Relative values are invalid for this variable and are ignored.
    if (!xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg);
    return std::filesystem::path(home_folder()) / ".local" / "share";
}

std::uint32_t physical_memory_mb() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, unit;
        std::uint64_t value = 0;
        if (fields >> key >> value >> unit && key == "MemTotal:") {
            std::uint64_t bytes = unit == "kB" ? value * 1024 : value;
            return static_cast<std::uint32_t>(bytes / 1048576);
        }
    }
    long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(pages) *
                                      static_cast<std::uint64_t>(page_size) / 1048576);
}

unsigned processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::string machine_name() {
    static std::string const name = "Macintosh";
    return name;
}

std::string os_version() {
    utsname u{};
    if (::uname(&u) != 0 || u.release[0] == '\0') return {};
    return std::string("OS X ") + u.release;
}

} // namespace platform
