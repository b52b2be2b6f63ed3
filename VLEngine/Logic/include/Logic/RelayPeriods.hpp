#pragma once
// The periods of the relay link and of the sessions it carries. Tests shorten them: in-process tests
// give their own values and clock; process tests set one factor through the environment variable
// VLENGINE_TEST_TIMER_SCALE, read once at start, which divides every period of a minute or more, the
// ping keeper's margin and check, and the doubling waits between failed link attempts. Waits for network
// events keep their real length (connecting, the handshake, the first attempt's second, the second after
// a redirect or the loss of a registered link, the delay of a failed login, the finder's search).

#include <chrono>
#include <functional>
#include <string>

namespace Logic {

struct RelayPeriods {
    using duration = std::chrono::milliseconds;
    using clock_function = std::function<std::chrono::system_clock::time_point()>;

    duration minute{std::chrono::minutes(1)};        // one minute of the ping interval
    duration ping_margin{std::chrono::seconds(5)};   // idle time allowed beyond the interval
    duration ping_check{std::chrono::seconds(30)};   // wait for the shorter interval's confirmation
    duration retry_unit{std::chrono::seconds(1)};    // one second of a doubling wait (2 s and more)
    duration session_expiry{std::chrono::hours(24)}; // remote sessions unused this long expire
    // The clock of the session table's touch times; empty: the system clock.
    clock_function clock;

    std::chrono::system_clock::time_point now() const {
        return clock ? clock() : std::chrono::system_clock::now();
    }

    // The built-in periods divided by the factor of VLENGINE_TEST_TIMER_SCALE (read once; unset, not a
    // number or below 1: the built-in periods).
    static RelayPeriods from_environment();
    static RelayPeriods scaled(double factor);
};

// A duration as hours, minutes and seconds, two digits each: "00:34:08".
std::string hms_text(long long seconds);

} // namespace Logic
