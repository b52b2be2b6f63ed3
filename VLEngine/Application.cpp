#include "Application.hpp"

#include "applog/logger.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

namespace {

char const pid_file[] = "/tmp/.vlapppid_01dd42ed_4b23_450e_ba5c_a7dc7032769c";
char const lock_file[] = "/tmp/.vlapplock";
char const shm_path[] = "/tmp";
int const shm_project = 33;

int lock_fd = -1;
int shm_id = -1;
void* shm_address = nullptr;

// Reads a decimal number the way the pid file is written (leading blanks and a sign allowed).
bool parse_pid(std::string const& text, long& value) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > 0x7fffffffL) return false;
    }
    value = negative ? -v : v;
    return true;
}

// Opens a regular file without following a symbolic link and without blocking on a fifo; anything
// that is not a regular file is refused.
int open_regular(char const* path, int flags, mode_t mode = 0) {
    int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int open_lock_file() {
    return open_regular(lock_file, O_RDWR | O_CREAT, 0600);
}

} // namespace

bool is_previous_engine(pid_t pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    std::string const proc = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    char target[4096];
    ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    std::string exe(target, static_cast<std::size_t>(n));
    // A program file replaced on disk since it started is shown with this mark.
    std::string const deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    auto slash = exe.rfind('/');
    return exe.substr(slash == std::string::npos ? 0 : slash + 1) == "VLEngine";
}

namespace {

// A killed process keeps its files and their locks until the kernel has torn down all of its threads,
// which takes longer than a short pause for a large process on a busy machine; opening the user database
// before that fails with "database is locked". Waits, for at most five seconds, until the process is gone
// or is a zombie without other threads (its leader turns zombie while other threads still exit).
bool has_ended(pid_t pid) {
    std::string const proc = "/proc/" + std::to_string(pid);
    int fd = ::open((proc + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return true;
    // The state follows the command name, which is in parentheses and may itself hold one.
    std::string const text(buffer, static_cast<std::size_t>(n));
    auto const close_paren = text.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return true;
    char const state = text[close_paren + 2];
    if (state != 'Z' && state != 'X') return false;
    std::error_code ec;
    auto const threads = std::distance(std::filesystem::directory_iterator(proc + "/task", ec),
                                       std::filesystem::directory_iterator());
    return ec || threads <= 1;
}

// The one pause a killed engine gets before the new one goes on.
constexpr useconds_t killed_engine_pause_us = 100'000;
constexpr useconds_t killed_engine_poll_us = 10'000;
constexpr int killed_engine_polls = 500; // five seconds in all

void wait_until_ended(pid_t pid) {
    for (int i = 0; i < killed_engine_polls && !has_ended(pid); ++i) ::usleep(killed_engine_poll_us);
}

} // namespace

void replace_pid_file() {
    int fd = open_regular(pid_file, O_RDONLY);
    if (fd >= 0) {
        char buffer[32];
        ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        long pid = 0;
        if (n > 0 && parse_pid(std::string(buffer, static_cast<std::size_t>(n)), pid) && pid > 0 &&
            is_previous_engine(static_cast<pid_t>(pid))) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            ::usleep(killed_engine_pause_us);
            wait_until_ended(static_cast<pid_t>(pid));
        }
        ::close(fd);
    }
    ::unlink(pid_file);
    fd = ::open(pid_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string const text = std::to_string(::getpid());
        ssize_t written = ::write(fd, text.data(), text.size());
        (void)written;
        ::close(fd);
    }
}

void remove_pid_file() {
    ::unlink(pid_file);
}

void create_application() {
    Logic::ApplicationBase::instance().reset(new Application);
    replace_pid_file();

    lock_fd = open_lock_file();
    if (lock_fd < 0) {
        ::unlink(lock_file);
        lock_fd = open_lock_file();
    }
    if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX | LOCK_NB);

    key_t key = ::ftok(shm_path, shm_project);
    shm_id = key == -1 ? -1 : ::shmget(key, sizeof(std::uint16_t), IPC_CREAT | 0600);
    if (shm_id != -1) {
        void* address = ::shmat(shm_id, nullptr, 0);
        shm_address = address == reinterpret_cast<void*>(-1) ? nullptr : address;
    }
}

void release_instance_lock() {
    if (lock_fd != -1) {
        ::flock(lock_fd, LOCK_UN);
        ::close(lock_fd);
        lock_fd = -1;
    }
    if (shm_address) {
        ::shmdt(shm_address);
        shm_address = nullptr;
    }
    if (shm_id != -1) {
        ::shmctl(shm_id, IPC_RMID, nullptr);
        shm_id = -1;
    }
}

void print_port(unsigned short port) {
    // The segment carries the port for the interface; the line names the port itself, so it stays
    // right when no segment could be attached.
    unsigned value = port;
    if (shm_address) {
        std::uint16_t stored;
        std::memcpy(&stored, shm_address, sizeof stored);
        value = stored;
    }
    std::printf("port %u\n", value);
    std::fflush(stdout);
}

void Application::mainLoop(unsigned short port) {
    APPLOG(applog::log_level::info) << "mainLoop: UI processing begun in main loop";
    if (shm_address) {
        std::uint16_t value = port;
        std::memcpy(shm_address, &value, sizeof value);
    }
    print_port(port);

    while (std::fgetc(stdin) != EOF) {
    }

    remove_pid_file();
    if (std::ferror(stdin))
        APPLOG(applog::log_level::info) << "mainLoop: abnormal termination detected" << std::strerror(-1);
    else
        APPLOG(applog::log_level::error) << "mainLoop: graceful termination detected";
}
