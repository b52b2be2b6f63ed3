#include "applog/logger.hpp"

#include "applog/clock.hpp"
#include "logging_state.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>
#include <vector>

namespace applog {

struct logger::detail {
    std::vector<std::shared_ptr<sink>> sinks;
    std::ostringstream text;
    log_level level = log_level::off;
};

namespace {

// Each thread keeps the record of its last message for the next one: a text stream costs more to make
// than most lines cost to write. The holder ends with its thread; a logger that ends later deletes
// its record instead. The record and the end mark live outside the holder, in trivially destructible
// thread-locals that stay readable for the thread's whole life: what a destructor stores into its own
// object is gone once it returns (the compiler drops such stores), so a logger running after the holder
// (a static object's destructor on the main thread) would find the deleted record there.
thread_local logger::detail* t_spare_record = nullptr;
thread_local bool t_spare_ended = false;
struct spare_holder {
    // Also what makes the holder, and so its end, exist on this thread before it keeps a record.
    void keep(logger::detail* d) noexcept { t_spare_record = d; }
    ~spare_holder() {
        delete std::exchange(t_spare_record, nullptr);
        t_spare_ended = true;
    }
};
thread_local spare_holder t_spare;

// The thread's spare record, still in its holder; null when there is none.
logger::detail* spare_of_thread() noexcept {
    return t_spare_ended ? nullptr : t_spare_record;
}

// Keeps `d` for the next message of the thread, with the memory of its finished line (`line`) and the
// stream's default format again.
void recycle(std::unique_ptr<logger::detail> d, std::string&& line) noexcept {
    if (t_spare_ended || t_spare_record) return;
    d->sinks.clear();
    line.clear();
    auto& out = d->text;
    out.str(std::move(line));
    out.clear();
    out.flags(std::ios_base::dec | std::ios_base::skipws);
    out.precision(6);
    out.width(0);
    out.fill(' ');
    t_spare.keep(d.release());
}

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

// What the last full check of a logger without a module of its own found on this thread: the most
// verbose level that a sink takes here, and whether every sink's last notice fell on the day of the
// thread's local time. While the sinks, their levels, the module links (level_changes), the thread's
// module stack (stack_version) and every sink's day (day_changes) stay as they were, a logger of a
// less verbose level on the same day finds every sink refusing it and every day check passing, so it
// returns without the registry lock. Trivially destructible, so that a record ending with its thread
// can still reach it.
struct quick_check {
    logging_state::thread_record* record = nullptr;
    std::uint64_t level_changes = 0;
    std::uint64_t day_changes = 0;
    std::uint64_t stack_version = 0;
    // tm_yday of the day that every sink has noticed; -1 when some sink has noticed another.
    int yday = -1;
    log_level most = log_level::off;
};
thread_local quick_check t_quick;

// True when no sink takes `level` on this thread and no sink is due a day notice: what the full check
// would find, without its lock and sink walk.
bool quickly_refused(log_level level) {
    const quick_check& q = t_quick;
    if (!q.record || level <= q.most) return false;
    if (q.level_changes != logging_state::s_level_changes.load(std::memory_order_acquire) ||
        q.day_changes != logging_state::s_day_changes.load(std::memory_order_acquire))
        return false;
    // The stack is as it was unless its top has ended meanwhile (the full check would drop it).
    if (q.stack_version != q.record->m_stack_version || q.record->m_modules.back().ended()) return false;
    return local_time(now()).tm.tm_yday == q.yday;
}

} // namespace

void forget_thread_record(const logging_state::thread_record* r) noexcept {
    if (t_quick.record == r) t_quick.record = nullptr;
}

logger::logger(log_level level) {
    init(level, nullptr);
}

logger::logger(log_level level, const applog::module& m) {
    init(level, &m);
}

logger::~logger() = default;

void logger::init(log_level level, const applog::module* m) {
    if (static_cast<int>(level) < 0) return;
    if (!m && quickly_refused(level)) return;
    auto state = applog::logging_state::instance();
    if (!state) return;

    std::shared_lock lock(state->m_registry_mutex);
    // Changed only under the exclusive lock.
    const std::uint64_t level_changes = logging_state::s_level_changes.load(std::memory_order_acquire);
    // Read before the days it stands for.
    const std::uint64_t day_changes = logging_state::s_day_changes.load(std::memory_order_acquire);
    auto& thread = state->current_thread();
    thread.drop_stale_levels(*state);
    const local_stamp stamp = local_time(now());

    // The accepting sinks go straight into the spare record when the thread has one.
    std::vector<std::shared_ptr<sink>> local;
    logger::detail* const spare = spare_of_thread();
    auto& accepted = spare ? spare->sinks : local;
    log_level most = log_level::off;
    bool days_noticed = true;
    for (auto& [s, record] : state->m_registry) {
        try {
            record.check_day(*s, stamp.tm);
        } catch (...) {
            // A sink that fails on the date notice still gets its level test.
        }
        if (record.last_day() != stamp.tm.tm_yday + 1) days_noticed = false;
        log_level effective = record.get_levels(*s, thread).back();
        most = std::max(most, effective);
        if (m) effective = module_level(*m, *s, effective);
        if (level <= effective) {
            try {
                accepted.push_back(s);
            } catch (...) {
                accepted.clear();
                throw;
            }
        }
    }
    thread.mark_levels_current();
    if (!m)
        t_quick = quick_check{
            &thread, level_changes, day_changes, thread.m_stack_version, days_noticed ? stamp.tm.tm_yday : -1,
            most};
    if (accepted.empty()) return;

    std::unique_ptr<detail> d;
    if (spare) {
        d.reset(std::exchange(t_spare_record, nullptr));
    } else {
        d = std::make_unique<detail>();
        d->sinks = std::move(local);
    }
    d->level = level;

    // The prefix up to the module text, put together here and written to the stream at once.
    char head[96];
    std::size_t n = 0;
    auto two = [&head, &n](int v) {
        head[n++] = static_cast<char>('0' + v / 10 % 10);
        head[n++] = static_cast<char>('0' + v % 10);
    };
    const int ms = stamp.microseconds / 1000;
    head[n++] = '-';
    head[n++] = ' ';
    two(stamp.tm.tm_hour);
    head[n++] = ':';
    two(stamp.tm.tm_min);
    head[n++] = ':';
    two(stamp.tm.tm_sec);
    head[n++] = '.';
    head[n++] = static_cast<char>('0' + ms / 100);
    two(ms % 100);
    head[n++] = ' ';
    auto& out = d->text;
    const std::string& name = thread.thread_name();
    if (name.size() <= 8) {
        std::memcpy(head + n, name.data(), name.size());
        n += name.size();
        for (auto k = name.size(); k < 8; ++k)
            head[n++] = ' ';
    } else {
        out.write(head, static_cast<std::streamsize>(n));
        out.write(name.data(), static_cast<std::streamsize>(name.size()));
        n = 0;
    }
    head[n++] = ' ';
    const char* level_text = level_name(level);
    const std::size_t level_length = std::strlen(level_text);
    std::memcpy(head + n, level_text, level_length);
    n += level_length;
    head[n++] = ':';
    head[n++] = ' ';
    for (int tabs = static_cast<int>(level) - 2; tabs > 0 && level >= log_level::debug; --tabs) {
        if (n == sizeof head) {
            out.write(head, static_cast<std::streamsize>(n));
            n = 0;
        }
        head[n++] = '\t';
    }
    out.write(head, static_cast<std::streamsize>(n));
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
    std::string line = std::move(m_detail->text).str();
    for (const auto& s : m_detail->sinks) {
        try {
            s->write(line, false, false);
        } catch (...) {
            // A failing sink loses this line; the others still get it.
        }
    }
    // A FATAL or ERROR line is stored before its caller goes on: it may be the last one.
    if (m_detail->level <= log_level::error)
        for (const auto& s : m_detail->sinks) {
            try {
                s->drain();
            } catch (...) {
            }
        }
    recycle(std::move(m_detail), std::move(line));
}

} // namespace applog
