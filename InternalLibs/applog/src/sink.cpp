/*
 * Works out how verbose a sink is for a module, and writes finished lines to a stream. Text marked
 * partial, such as a date notice, waits in the sink until a full line follows, so a stream that
 * shows no messages gets no notices either.
 */
#include "applog/sink.hpp"

#include <algorithm>

namespace applog {

sink::~sink() = default;

void sink::drain() {}

filter_sink::filter_sink(log_level default_level) : m_default_level(default_level) {}

log_level filter_sink::level(const applog::module& m, log_level inherited) const {
    log_level result = std::max(inherited, m_default_level);
    // A module's own entry can only make the sink more verbose: with a default of warning, an
    // entry of error still gives warning.
    if (auto it = m_module_levels.find(m); it != m_module_levels.end()) result = std::max(result, it->second);
    return result;
}

void filter_sink::set_module_level(const applog::module& m, log_level level) {
    m_module_levels[m] = level;
}

ostream_sink::ostream_sink(std::ostream& stream, log_level default_level)
    : filter_sink(default_level), m_stream(stream) {}

void ostream_sink::write(const std::string& text, bool partial, bool /*restart*/) {
    std::lock_guard g(m_mutex);
    if (partial) {
        // Assignment, not appending: of several notices in a row just the last is kept.
        m_pending = text;
        return;
    }
    if (!m_pending.empty()) {
        m_stream << m_pending;
        m_stream.flush();
        m_pending.clear();
    }
    m_stream << text;
    m_stream.flush();
}

std::shared_ptr<ostream_sink> ostream_sink::add_sink(std::ostream& stream, log_level default_level) {
    auto s = std::make_shared<ostream_sink>(stream, default_level);
    register_sink(s);
    return s;
}

const char* level_name(log_level level) noexcept {
    switch (level) {
    case log_level::fatal:
        return "FATAL";
    case log_level::error:
        return "ERROR";
    case log_level::warning:
        return "WARNING";
    case log_level::info:
        return "INFO";
    case log_level::debug:
        return "DEBUG";
    case log_level::trace:
        return "TRACE";
    default:
        return static_cast<int>(level) < 0 ? "NONE" : "TRACE";
    }
}

} // namespace applog
