/*
 * Answers questions about the user's folders, the machine and scheduling priorities from the
 * environment, the password database, /proc, sysconf and uname. The data folder is looked up
 * through env_path, which turns an unset variable into an empty string so that its callers have
 * one case to test. pictures_folder reads HOME directly, since env_path would shorten a long
 * value. The folder functions keep no result, so a changed environment shows at the next call.
 */
#include "acquisition/platform.hpp"

#include "applog/logger.hpp"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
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

// The home folder from the password database, or "/" when the user has none.
std::string password_home() {
    if (passwd const* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string home_folder() {
    std::string home = env_path("HOME");
    if (!home.empty()) return home;
    return password_home();
}

// The nice value of the lowest scheduling priority.
constexpr int lowest_priority = 19;

id_t own_thread_id() {
    return static_cast<id_t>(::gettid());
}

void log_priorities() {
    int const process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    // Given a thread id, PRIO_PROCESS reads that one thread's nice value on Linux; the process id
    // above therefore gives the main thread's.
    int const thread = ::getpriority(PRIO_PROCESS, own_thread_id());
    APPLOG(applog::log_level::info) << "priority for process: " << process << "  for thread: " << thread;
}

} // namespace

std::filesystem::path user_data_base_folder() {
    return application_support_folder();
}

std::filesystem::path pictures_folder() {
    char const* home = std::getenv("HOME");
    std::string base = home && *home ? std::string(home) : password_home();
    return std::filesystem::path(base) / "Pictures";
}

void prepare_data_folder(std::filesystem::path const&) {}

void set_lower_priority() {
    log_priorities();
    APPLOG(applog::log_level::info) << "set_lower_priority not support on osx";
}

void set_lower_thread_priority() {
    log_priorities();
    // On Linux a thread id names that one thread: the rest of the process keeps its priority.
    if (::setpriority(PRIO_PROCESS, own_thread_id(), lowest_priority) != 0) {
        APPLOG(applog::log_level::error) << "setpriority() failed: " << errno;
        return;
    }
    // The value is read back from the kernel, so the line shows what really took effect.
    APPLOG(applog::log_level::info) << "new priority for thread: "
                                    << ::getpriority(PRIO_PROCESS, own_thread_id());
}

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
        // A line "MemTotal: 16384000 kB" gives 16384000 * 1024 / 1048576 = 16000 MiB. Lines
        // without a unit fail the third extraction and are passed over.
        if (fields >> key >> value >> unit && key == "MemTotal:") {
            std::uint64_t bytes = unit == "kB" ? value * 1024 : value;
            return static_cast<std::uint32_t>(bytes / 1048576);
        }
    }
    // Reached when /proc/meminfo cannot be read or has no matching line. 4194304 pages of 4096
    // bytes make 16384 MiB; 0 stands for an unknown size.
    long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    // Both factors are widened before the multiplication, so the byte count does not overflow
    // where long has 32 bits.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(pages) *
                                      static_cast<std::uint64_t>(page_size) / 1048576);
}

unsigned processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports failure as -1, which becomes 1 here.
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
