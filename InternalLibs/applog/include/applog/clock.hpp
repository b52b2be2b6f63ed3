#pragma once
// Wall-clock source of the logging library: the time stamps of lines, the day-change check and the
// names of log files all read applog::now(). Tests replace the source to cross midnight at will.

#include <chrono>

namespace applog {

using time_source = std::chrono::system_clock::time_point (*)();

// Replaces the clock for the whole process; nullptr restores the system clock.
void set_time_source(time_source source) noexcept;

std::chrono::system_clock::time_point now();

} // namespace applog
