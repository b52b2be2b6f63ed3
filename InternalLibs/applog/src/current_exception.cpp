/*
 * Turns the exception being handled into text by rethrowing it and matching its type, and logs
 * that text without letting an exception escape.
 */
#include "applog/current_exception.hpp"

#include "applog/logger.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <exception>
#include <stdexcept>

namespace applog {

std::optional<std::string> current_exception_what() {
    // With nothing being handled, the bare throw below would call std::terminate.
    if (!std::current_exception()) return std::nullopt;
    try {
        // An exception deriving from both bases must meet the boost handler first, or its attached
        // details are lost.
        throw;
    } catch (boost::exception const& e) {
        return boost::diagnostic_information(e);
    } catch (std::exception const& e) {
        return std::string(e.what());
    } catch (...) {
        return std::nullopt;
    }
}

std::string current_exception_text() {
    return current_exception_what().value_or("unknown exception");
}

void log_current_exception(log_level level, std::string_view prefix) noexcept {
    try {
        APPLOG(level) << prefix << current_exception_text();
    } catch (...) {
    }
}

} // namespace applog
