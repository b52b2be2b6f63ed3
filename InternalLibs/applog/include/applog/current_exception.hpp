#pragma once
// The text of the exception being handled, for log lines written inside a catch block:
//
//     } catch (...) {
//         APPLOG(applog::log_level::error) << "xRead: " << applog::current_exception_text();
//     }
//
// A boost::exception gives boost's diagnostic information (its throw site and attached values), any
// other std::exception its what(). Called outside a catch block, the text is "unknown exception".

#include "applog/level.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace applog {

// The text, or nothing for an exception that is neither a std::exception nor a boost::exception.
std::optional<std::string> current_exception_what();

// The text, "unknown exception" for the others.
std::string current_exception_text();

// Writes `prefix` and the text at `level`; a failure of the logging itself is swallowed, so that it
// can stand in destructors and in callbacks that must not throw.
void log_current_exception(log_level level, std::string_view prefix) noexcept;

} // namespace applog
