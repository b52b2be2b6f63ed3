#include "applog/logger.hpp"

#include "applog/clock.hpp"
#include "logging_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

namespace applog {

struct logger::detail {
    std::vector<std::shared_ptr<sink>> sinks;
    std::ostringstream text;
};

namespace {

// Misuse of a logger is a programming error that ends the process with the standard message,
// whatever the build settings.
[[noreturn]] void state_check_failed(const char* function) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `state' failed.\n", __FILE__, __LINE__, function);
    std::abort();
}

struct local_stamp {
    std::tm tm{};
    int microseconds = 0;
};

// The C library's zone as it stands: tzset() rewrites these, and a conversion leaves them as it used them.
struct zone_state {
    long offset = 0;
    int daylight = 0;
    const char* names[2] = {nullptr, nullptr};

    static zone_state current() noexcept {
        zone_state z;
        z.offset = ::timezone;
        z.daylight = ::daylight;
        z.names[0] = ::tzname[0];
        z.names[1] = ::tzname[1];
        return z;
    }
    bool operator==(const zone_state&) const = default;
};

// Every logger needs the local time for the day-change check, also when no sink takes its line, and the
// zone lookup costs more than all the rest of such a logger. Lines come many to a second, so each thread
// keeps its last conversion: the same second in the same zone gives the same broken-down time.
struct last_conversion {
    bool valid = false;
    std::time_t seconds = 0;
    zone_state zone;
    std::tm tm{};
};
thread_local last_conversion t_last_conversion;

local_stamp local_time(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
    auto seconds = us / 1000000;
    auto fraction = us % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    local_stamp stamp;
    const std::time_t t = static_cast<std::time_t>(seconds);
    last_conversion& last = t_last_conversion;
    if (last.valid && last.seconds == t && last.zone == zone_state::current()) {
        stamp.tm = last.tm;
    } else {
        localtime_r(&t, &stamp.tm);
        last.valid = true;
        last.seconds = t;
        last.zone = zone_state::current();
        last.tm = stamp.tm;
    }
    stamp.microseconds = static_cast<int>(fraction);
    return stamp;
}

} // namespace

logger::logger(log_level level) {
    init(level, nullptr);
}

logger::logger(log_level level, const applog::module& m) {
    init(level, &m);
}

logger::~logger() = default;

void logger::init(log_level level, const applog::module* m) {
    if (static_cast<int>(level) < 0) return;
    auto state = applog::logging_state::instance();
    if (!state) return;

    std::shared_lock lock(state->m_registry_mutex);
    auto& thread = state->current_thread();
    thread.drop_stale_levels(*state);
    const local_stamp stamp = local_time(now());

    std::vector<std::shared_ptr<sink>> accepted;
    for (auto& [s, record] : state->m_registry) {
        try {
            record.check_day(*s, stamp.tm);
        } catch (...) {
            // A sink that fails on the date notice still gets its level test.
        }
        log_level effective = record.get_levels(*s, thread).back();
        if (m) effective = module_level(*m, *s, effective);
        if (level <= effective) accepted.push_back(s);
    }
    thread.mark_levels_current();
    if (accepted.empty()) return;

    auto d = std::make_unique<detail>();
    d->sinks = std::move(accepted);

    char time_text[32];
    std::snprintf(time_text, sizeof time_text, "- %02d:%02d:%02d.%03d ", stamp.tm.tm_hour, stamp.tm.tm_min,
                  stamp.tm.tm_sec, stamp.microseconds / 1000);
    auto& out = d->text;
    out << time_text << thread.thread_name();
    for (auto n = thread.thread_name().size(); n < 8; ++n)
        out << ' ';
    out << ' ' << level_name(level) << ": ";
    for (int tabs = static_cast<int>(level) - 2; tabs > 0 && level >= log_level::debug; --tabs)
        out << '\t';
    out << thread.module_text();
    if (m) out << thread.module_text_for(*m);
    m_detail = std::move(d);
}

std::ostream& logger::operator()() {
    if (!m_detail) state_check_failed(__PRETTY_FUNCTION__);
    return m_detail->text;
}

void logger::flush() {
    if (!m_detail) state_check_failed(__PRETTY_FUNCTION__);
    m_detail->text << '\n';
    const std::string line = std::move(m_detail->text).str();
    for (const auto& s : m_detail->sinks) {
        try {
            s->write(line, false, false);
        } catch (...) {
            // A failing sink loses this line; the others still get it.
        }
    }
    m_detail.reset();
}

} // namespace applog
