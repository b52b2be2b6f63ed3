#include "logging_state.hpp"

#include <cstdio>

namespace applog {

namespace {

std::uint64_t next_slot() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// Names of the C locale, independent of whatever locale the process sets.
constexpr const char* weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "- Tue, 15 Dec 2026\n"
std::string date_notice(const std::tm& t) {
    char buffer[64];
    int wday = (t.tm_wday % 7 + 7) % 7;
    int mon = (t.tm_mon % 12 + 12) % 12;
    std::snprintf(buffer, sizeof buffer, "- %s, %02d %s %04d\n", weekday_names[wday], t.tm_mday,
                  month_names[mon], t.tm_year + 1900);
    return buffer;
}

// How much earlier than the last notice a message's time may be and still count as late rather than
// as a clock set back.
constexpr std::int64_t late_margin = 60;

// Seconds of a broken-down local time on one continuous count, with no time zone lookup.
std::int64_t local_seconds(std::tm t) {
    return static_cast<std::int64_t>(timegm(&t));
}

} // namespace

log_level module_level(const applog::module& m, const sink& s, log_level inherited) {
    log_level acc = inherited;
    for (const auto& linked : m.record()->linked)
        acc = module_level(applog::module(linked), s, acc);
    return s.level(m, acc);
}

logging_state::sink_record::sink_record() : m_slot(next_slot()) {}

void logging_state::sink_record::check_day(sink& s, const std::tm& local) {
    const int day = local.tm_yday + 1;
    if (m_last_day.load(std::memory_order_acquire) == day) return;
    // A thread whose time was read just before midnight may arrive after another thread has already
    // moved the sink to the new day: a time shortly before the last notice is such a late message, not
    // a change of day (that would end the new file after its first lines). A clock set back further
    // is a change of day like any other.
    const std::int64_t stamp = local_seconds(local);
    bool restart;
    {
        std::lock_guard g(m_day_mutex);
        int last = m_last_day.load(std::memory_order_relaxed);
        if (last == day || (last != 0 && stamp < m_last_notice && m_last_notice - stamp <= late_margin))
            return;
        m_last_notice = stamp;
        restart = last != 0;
        m_last_day.store(day, std::memory_order_release);
        s_day_changes.fetch_add(1, std::memory_order_acq_rel);
    }
    s.write(date_notice(local), true, restart);
}

const std::vector<log_level>& logging_state::sink_record::get_levels(const sink& s, thread_record& r) {
    auto& stack = r.level_stack(m_slot);
    if (stack.size() > r.m_watermark) stack.resize(r.m_watermark);
    while (stack.size() < r.m_modules.size()) {
        const log_level inherited = stack.empty() ? log_level::off : stack.back();
        // An ended module below a live one repeats the level of the depth below it.
        if (auto m = r.m_modules[stack.size()].live())
            stack.push_back(module_level(applog::module(std::move(m)), s, inherited));
        else
            stack.push_back(inherited);
    }
    return stack;
}

void logging_state::sink_record::reset_levels() {
    m_slot = next_slot();
}

} // namespace applog
