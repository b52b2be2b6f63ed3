#include "applog/assert.hpp"

#include "applog/logger.hpp"
#include "drain.hpp"

namespace applog {

assertion_failure::assertion_failure(std::string text)
    : m_text(std::make_shared<const std::string>(std::move(text))) {}

assertion_failure::~assertion_failure() = default;

const char* assertion_failure::what() const noexcept {
    return m_text->c_str();
}

void assertion_failed(const char* condition, const char* function, const char* file, int line) {
    std::string text;
    try {
        text = "ASSERT FAILED [";
        text += file ? file : "";
        text += ':';
        text += std::to_string(line);
        text += ' ';
        text += function ? function : "";
        text += "] ";
        text += condition ? condition : "";
    } catch (...) {
        text.clear();
    }
    try {
        logger l(log_level::error);
        if (l) {
            l() << text;
            l.flush();
        }
    } catch (...) {
        // The caller learns of the failure from the exception below in any case.
    }
    // A failed assertion often ends the process soon after: what the log holds is stored first.
    drain_file_sinks();
    throw assertion_failure(std::move(text));
}

} // namespace applog
