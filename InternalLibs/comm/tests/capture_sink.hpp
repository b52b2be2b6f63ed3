#pragma once
// A sink that keeps the lines it receives, for checking what the pools log.

#include "applog/sink.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace comm_test {

class capture_sink : public applog::filter_sink {
  public:
    explicit capture_sink(applog::log_level level) : filter_sink(level) {}

    void write(std::string const& text, bool partial, bool) override {
        if (partial) return;
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.push_back(text);
    }

    std::vector<std::string> lines_with(std::string const& part) const {
        std::lock_guard<std::mutex> g(m_mutex);
        std::vector<std::string> out;
        for (auto const& l : m_lines)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Registers a capture sink for the lifetime of the object.
struct captured_log {
    std::shared_ptr<capture_sink> sink = std::make_shared<capture_sink>(applog::log_level::trace);
    captured_log() { applog::register_sink(sink); }
    ~captured_log() { applog::remove_sink(sink); }
};

} // namespace comm_test
