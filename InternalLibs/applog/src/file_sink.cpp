#include "applog/file_sink.hpp"

#include "applog/clock.hpp"
#include "drain.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace applog {

namespace {

// After a batch, the next one gathers this long unless it grows to batch_bytes first; a writer that
// found nothing then waits until a line wakes it.
constexpr auto gather_time = std::chrono::milliseconds(2);
constexpr std::size_t batch_bytes = 256 * 1024;
// A queue this long is written by the thread that fills it, so that a disk slower than the log does
// not make the queue grow without bound.
constexpr std::size_t queue_limit = 4 * 1024 * 1024;

// UTC time in the ISO 8601 basic form to whole seconds: YYYYMMDDTHHMMSS.
std::string utc_basic_time(std::chrono::system_clock::time_point tp) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string text = buffer;
    if (auto dot = text.find('.'); dot != std::string::npos) text.erase(dot);
    return text;
}

bool regular_file(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_regular_file(ec); // follows symbolic links
}

// Counts the forks that made this process: the child of a fork lacks the writer threads of the sinks
// made before it, so those sinks write at once there.
std::atomic<unsigned> g_fork_generation{0};

void note_forked_child() {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

struct file_sink::detail {
    detail(fs::path directory_, std::string prefix_, std::size_t max_files_)
        : directory(std::move(directory_)), prefix(std::move(prefix_)), max_files(max_files_ == 0 ? 1 : max_files_) {}

    // Fixed at construction.
    const fs::path directory;
    const std::string prefix;
    const std::size_t max_files;

    // The file and its names. Taken before queue_mutex when both are held.
    mutable std::mutex file_mutex;
    std::string current;
    std::set<std::string> earlier;
    int fd = -1;
    // A failed write drops the lines that follow until the next file opens.
    bool failed = false;
    // The batch being written; kept to reuse its memory.
    std::string batch;

    // The lines not yet written, in the order of their write() calls.
    std::mutex queue_mutex;
    std::condition_variable wake;
    std::string queue;
    bool writer_idle = false;
    bool stopping = false;
    std::thread writer;
    // The process generation that runs the writer.
    const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);

    bool writer_gone() const noexcept { return generation != g_fork_generation.load(std::memory_order_relaxed); }

    // All with file_mutex held.
    void append(const char* data, std::size_t size) noexcept;
    void write_queued();
    void close_file() noexcept;
    void open_next();
    void prune_excess();

    void run_writer() noexcept;
    void stop_writer() noexcept;
};

// ---------------------------------------------------------------------------------------------
// The sinks that the fatal paths drain. Never destroyed, so that a drain at exit still finds them.

namespace {

struct live_sinks {
    std::mutex mutex;
    std::vector<file_sink::detail*> sinks;
};

live_sinks& live() {
    static live_sinks* l = new live_sinks;
    return *l;
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void terminate_draining() {
    drain_file_sinks();
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

// On first use: the child of a fork writes at once, and std::terminate writes what is queued first.
void install_process_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(nullptr, nullptr, &note_forked_child);
        g_previous_terminate = std::set_terminate(&terminate_draining);
    });
}

// Tries a lock for a while: a fatal path must not hang on a lock that its own thread holds.
template <class Mutex> bool lock_for_fatal_path(Mutex& m) noexcept {
    for (int i = 0; i < 200; ++i) {
        if (m.try_lock()) return true;
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

} // namespace

void drain_file_sinks() noexcept {
    auto& l = live();
    if (!lock_for_fatal_path(l.mutex)) return;
    for (auto* d : l.sinks) {
        if (!lock_for_fatal_path(d->file_mutex)) continue;
        if (lock_for_fatal_path(d->queue_mutex)) {
            d->batch.swap(d->queue);
            d->queue_mutex.unlock();
            d->append(d->batch.data(), d->batch.size());
            d->batch.clear();
        }
        d->file_mutex.unlock();
    }
    l.mutex.unlock();
}

// ---------------------------------------------------------------------------------------------
// The file

void file_sink::detail::append(const char* data, std::size_t size) noexcept {
    if (fd < 0 || failed) return;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void file_sink::detail::write_queued() {
    {
        std::lock_guard q(queue_mutex);
        if (queue.empty()) return;
        batch.swap(queue);
    }
    append(batch.data(), batch.size());
    batch.clear();
}

void file_sink::detail::close_file() noexcept {
    if (fd < 0) return;
    append("--\n", 3);
    ::close(fd);
    fd = -1;
}

// Called with the file closed.
void file_sink::detail::open_next() {
    const std::string time_text = utc_basic_time(now());
    if (!current.empty()) earlier.insert(current);
    current = prefix + time_text + ".log";
    // Appending keeps the lines of an earlier file of the same name (a restart within the same
    // second) instead of wiping them. A failed open loses the lines until the next file opens.
    fd = ::open((directory / current).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    failed = false;
}

// Keeps the newest log files of the prefix, at most the maximum in all, and never deletes the file
// being written (with the clock set back it may not be the newest).
void file_sink::detail::prune_excess() {
    std::set<std::string> retained;
    std::vector<fs::path> doomed;
    bool current_found = false;
    for (const auto& entry : fs::directory_iterator(directory)) {
        auto name = entry.path().filename().string();
        if (!is_log_file(name, prefix) || !regular_file(entry)) continue;
        if (name == current && fd >= 0) {
            current_found = true;
            continue;
        }
        if (retained.size() < max_files) {
            retained.insert(std::move(name));
        } else if (*retained.begin() < name) {
            doomed.push_back(directory / *retained.begin());
            retained.erase(retained.begin());
            retained.insert(std::move(name));
        } else {
            doomed.push_back(directory / name);
        }
    }
    if (current_found && retained.size() == max_files) doomed.push_back(directory / *retained.begin());
    for (const auto& path : doomed)
        fs::remove(path);
}

// ---------------------------------------------------------------------------------------------
// The writer

void file_sink::detail::run_writer() noexcept {
    std::unique_lock q(queue_mutex);
    for (;;) {
        if (queue.empty()) {
            if (stopping) return;
            writer_idle = true;
            wake.wait(q, [this] { return stopping || !queue.empty(); });
            writer_idle = false;
            continue;
        }
        q.unlock();
        {
            std::lock_guard f(file_mutex);
            write_queued();
        }
        q.lock();
        // More lines are likely to follow soon: they gather for a moment, with no wake-up per line.
        if (!stopping) wake.wait_for(q, gather_time, [this] { return stopping || queue.size() >= batch_bytes; });
    }
}

void file_sink::detail::stop_writer() noexcept {
    if (!writer.joinable()) return;
    if (writer_gone()) {
        // The thread exists only in the parent.
        writer.detach();
        return;
    }
    {
        std::lock_guard q(queue_mutex);
        stopping = true;
    }
    wake.notify_one();
    writer.join();
}

// ---------------------------------------------------------------------------------------------
// The sink

file_sink::file_sink(fs::path directory, std::string prefix, std::size_t max_files, log_level level)
    : filter_sink(level),
      m_detail(std::make_unique<detail>(std::move(directory), std::move(prefix), max_files)) {
    install_process_hooks();
    {
        std::lock_guard g(m_detail->file_mutex);
        m_detail->open_next();
        try {
            m_detail->prune_excess();
        } catch (...) {
            ::close(m_detail->fd);
            m_detail->fd = -1;
            throw;
        }
    }
    try {
        m_detail->writer = std::thread([d = m_detail.get()] { d->run_writer(); });
    } catch (...) {
        ::close(m_detail->fd);
        throw;
    }
    std::lock_guard g(live().mutex);
    live().sinks.push_back(m_detail.get());
}

file_sink::~file_sink() {
    {
        std::lock_guard g(live().mutex);
        std::erase(live().sinks, m_detail.get());
    }
    m_detail->stop_writer();
    std::lock_guard f(m_detail->file_mutex);
    m_detail->write_queued();
    m_detail->close_file();
}

const fs::path& file_sink::directory() const noexcept {
    return m_detail->directory;
}

const std::string& file_sink::prefix() const noexcept {
    return m_detail->prefix;
}

std::size_t file_sink::max_files() const noexcept {
    return m_detail->max_files;
}

bool file_sink::is_log_file(const std::string& name, const std::string& prefix) {
    return name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - 4, 4, ".log") == 0;
}

std::set<std::string> file_sink::list_files(const std::string& prefix) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_detail->directory)) {
        auto name = entry.path().filename().string();
        if (is_log_file(name, prefix) && regular_file(entry)) names.insert(std::move(name));
    }
    return names;
}

std::string file_sink::current_file() const {
    std::lock_guard g(m_detail->file_mutex);
    return m_detail->current;
}

std::set<std::string> file_sink::earlier_files() const {
    std::lock_guard g(m_detail->file_mutex);
    return m_detail->earlier;
}

void file_sink::write(const std::string& text, bool /*partial*/, bool restart) {
    detail& d = *m_detail;
    if (restart) {
        // The queue stays locked until the notice is in the new file, so that every line before the
        // rotation ends in the old file and none gets in front of the notice.
        std::lock_guard f(d.file_mutex);
        std::lock_guard q(d.queue_mutex);
        d.append(d.queue.data(), d.queue.size());
        d.queue.clear();
        d.close_file();
        d.open_next();
        d.prune_excess();
        d.append(text.data(), text.size());
        return;
    }
    if (d.writer_gone()) {
        std::lock_guard f(d.file_mutex);
        d.write_queued();
        d.append(text.data(), text.size());
        return;
    }
    bool notify = false;
    bool full = false;
    {
        std::lock_guard q(d.queue_mutex);
        const std::size_t before = d.queue.size();
        d.queue += text;
        notify = (before == 0 && d.writer_idle) || (before < batch_bytes && d.queue.size() >= batch_bytes);
        full = d.queue.size() >= queue_limit;
    }
    if (notify) d.wake.notify_one();
    if (full) drain();
}

void file_sink::drain() {
    std::lock_guard f(m_detail->file_mutex);
    m_detail->write_queued();
}

std::shared_ptr<file_sink> make_file_sink(fs::path directory, std::string prefix, std::size_t max_files,
                                          log_level level) {
    auto s = std::make_shared<file_sink>(std::move(directory), std::move(prefix), max_files, level);
    register_sink(s);
    return s;
}

} // namespace applog
