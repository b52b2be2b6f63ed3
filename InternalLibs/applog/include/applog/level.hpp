#pragma once

namespace applog {

// Bigger is more verbose. A sink takes a message when the message's level is at most the sink's
// effective level. A logger made with `off` never writes.
enum class log_level : int { off = -1, fatal = 0, error = 1, warning = 2, info = 3, debug = 4, trace = 5 };

// "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"; "NONE" for a negative level.
const char* level_name(log_level level) noexcept;

} // namespace applog
