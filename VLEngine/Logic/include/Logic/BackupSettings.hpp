#pragma once
// The timing and endpoint settings of online backup, and the status a connection leaves behind.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace Logic {

// The waits and endpoints of online backup. The defaults are the product's; tests shorten them.
struct BackupSettings {
    using duration = std::chrono::milliseconds;
    using clock_function = std::function<std::chrono::system_clock::time_point()>;

    duration first_attempt{std::chrono::seconds(45)};
    duration retry{std::chrono::hours(1)}; // after every end of a connection
    duration background_idle{std::chrono::seconds(30)};
    duration interface_idle{std::chrono::seconds(180)};
    // The longest wait of an interface caller for the authentication of a new connection; on expiry the
    // connection is shut down and the caller gets no hold.
    duration authentication_wait{std::chrono::seconds(60)};
    duration call_timeout{std::chrono::seconds(30)}; // connection_type::call
    // A completed backup less than this long ago (either way) skips the next pass.
    duration pass_interval{std::chrono::hours(1)};
    // The built-in endpoint; the retries return to it after eleven failures in a row.
    std::string default_host;
    std::string default_port;
    // The clock of the stored backup dates; empty: the system clock.
    clock_function clock;

    BackupSettings();
    std::chrono::system_clock::time_point now() const {
        return clock ? clock() : std::chrono::system_clock::now();
    }
};

// How a connection ended, written by the connection and read by the manager once it is gone.
struct BackupConnectionStatus {
    enum state_type : std::int32_t { created = 0, authenticated = 3, work_complete = 4 };
    std::int32_t state = created;
};

} // namespace Logic
