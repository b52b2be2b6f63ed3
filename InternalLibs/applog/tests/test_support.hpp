#pragma once
// Shared helpers of the logging tests: a sink that records what it gets, a settable clock and a
// fixture that leaves the registry and the clock as it found them.

#include "applog/clock.hpp"
#include "applog/sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace applog_test {

struct write_call {
    std::string text;
    bool partial;
    bool restart;
};

class capture_sink : public applog::filter_sink {
  public:
    explicit capture_sink(applog::log_level level) : filter_sink(level) {}

    void write(const std::string& text, bool partial, bool restart) override {
        std::lock_guard g(m_mutex);
        m_calls.push_back({text, partial, restart});
    }

    std::vector<write_call> calls() const {
        std::lock_guard g(m_mutex);
        return m_calls;
    }
    // Finished lines only.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        for (auto& c : calls())
            if (!c.partial) result.push_back(c.text);
        return result;
    }
    std::vector<write_call> notices() const {
        std::vector<write_call> result;
        for (auto& c : calls())
            if (c.partial) result.push_back(c);
        return result;
    }
    // The finished lines that contain `part`.
    std::vector<std::string> lines_with(const std::string& part) const {
        std::vector<std::string> result;
        for (auto& l : lines())
            if (l.find(part) != std::string::npos) result.push_back(l);
        return result;
    }
    void clear() {
        std::lock_guard g(m_mutex);
        m_calls.clear();
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<write_call> m_calls;
};

// A settable clock, in microseconds since the epoch.
inline std::atomic<long long> fake_us{0};

inline std::chrono::system_clock::time_point fake_now() {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(fake_us.load()));
}

// Seconds since the epoch of a local date and time.
inline std::time_t local_time_t(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

inline void set_fake_local(int year, int month, int day, int hour, int minute, int second,
                           int microseconds = 0) {
    fake_us =
        static_cast<long long>(local_time_t(year, month, day, hour, minute, second)) * 1000000 + microseconds;
    applog::set_time_source(&fake_now);
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class temp_dir {
  public:
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "applog_test_XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// Keeps the registry free of the console sink and of the test's own sinks, and the clock real.
class logging_test : public ::testing::Test {
  protected:
    void SetUp() override {
        applog::remove_sink(applog::console_sink());
        applog::set_time_source(nullptr);
    }
    void TearDown() override {
        for (auto& s : m_sinks)
            applog::remove_sink(s);
        applog::set_time_source(nullptr);
    }
    std::shared_ptr<capture_sink> add_capture(applog::log_level level) {
        auto s = std::make_shared<capture_sink>(level);
        applog::register_sink(s);
        m_sinks.push_back(s);
        return s;
    }
    void track(std::shared_ptr<applog::sink> s) { m_sinks.push_back(std::move(s)); }

    std::vector<std::shared_ptr<applog::sink>> m_sinks;
};

} // namespace applog_test
