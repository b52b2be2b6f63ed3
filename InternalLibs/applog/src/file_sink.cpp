#include "applog/file_sink.hpp"

#include "applog/clock.hpp"

#include <cstdio>
#include <ctime>
#include <vector>

namespace fs = std::filesystem;

namespace applog {

namespace {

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

} // namespace

file_sink::file_sink(fs::path directory, std::string prefix, std::size_t max_files, log_level level)
    : filter_sink(level), m_directory(std::move(directory)), m_prefix(std::move(prefix)),
      m_max_files(max_files == 0 ? 1 : max_files) {
    std::lock_guard g(m_mutex);
    open_next();
    prune_excess();
}

file_sink::~file_sink() {
    if (m_stream.is_open()) {
        m_stream << "--\n";
        m_stream.flush();
        m_stream.close();
    }
}

bool file_sink::is_log_file(const std::string& name, const std::string& prefix) {
    return name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - 4, 4, ".log") == 0;
}

std::set<std::string> file_sink::list_files(const std::string& prefix) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_directory)) {
        auto name = entry.path().filename().string();
        if (is_log_file(name, prefix) && regular_file(entry)) names.insert(std::move(name));
    }
    return names;
}

std::string file_sink::current_file() const {
    std::lock_guard g(m_mutex);
    return m_current;
}

std::set<std::string> file_sink::earlier_files() const {
    std::lock_guard g(m_mutex);
    return m_earlier;
}

// Called with the mutex held and the stream closed.
void file_sink::open_next() {
    const std::string time_text = utc_basic_time(now());
    if (!m_current.empty()) m_earlier.insert(m_current);
    m_current = m_prefix + time_text + ".log";
    m_stream.clear();
    // Appending keeps the lines of an earlier file of the same name (a restart within the same
    // second) instead of wiping them.
    m_stream.open(m_directory / m_current, std::ios::out | std::ios::app);
}

// Called with the mutex held. Keeps the newest log files of the prefix, at most the maximum in all,
// and never deletes the file being written (with the clock set back it may not be the newest).
void file_sink::prune_excess() {
    std::set<std::string> retained;
    std::vector<fs::path> doomed;
    bool current_found = false;
    for (const auto& entry : fs::directory_iterator(m_directory)) {
        auto name = entry.path().filename().string();
        if (!is_log_file(name, m_prefix) || !regular_file(entry)) continue;
        if (name == m_current && m_stream.is_open()) {
            current_found = true;
            continue;
        }
        if (retained.size() < m_max_files) {
            retained.insert(std::move(name));
        } else if (*retained.begin() < name) {
            doomed.push_back(m_directory / *retained.begin());
            retained.erase(retained.begin());
            retained.insert(std::move(name));
        } else {
            doomed.push_back(m_directory / name);
        }
    }
    if (current_found && retained.size() == m_max_files) doomed.push_back(m_directory / *retained.begin());
    for (const auto& path : doomed)
        fs::remove(path);
}

void file_sink::write(const std::string& text, bool /*partial*/, bool restart) {
    std::lock_guard g(m_mutex);
    if (restart) {
        if (m_stream.is_open()) {
            m_stream << "--\n";
            m_stream.flush();
            m_stream.close();
        }
        open_next();
        prune_excess();
    }
    m_stream << text;
    m_stream.flush();
}

std::shared_ptr<file_sink> make_file_sink(fs::path directory, std::string prefix, std::size_t max_files,
                                          log_level level) {
    auto s = std::make_shared<file_sink>(std::move(directory), std::move(prefix), max_files, level);
    register_sink(s);
    return s;
}

} // namespace applog
