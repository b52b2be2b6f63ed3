/*
 * Turns the face library's numeric codes into C++ exceptions: the two fail functions log the code,
 * its message and the call text, then throw the matching type, whose what() looks the message up
 * again from the code.
 */
#include "vmk/errors.hpp"

#include "applog/logger.hpp"

namespace vmk {

const char* error::what() const noexcept {
    return vmk_error_message(code_);
}

const char* raw_image_error::what() const noexcept {
    return vmk_raw_image_error_message(code_);
}

namespace detail {

// The message is asked for only when some sink writes the entry.
void fail(vmk_error_type code, char const* call) {
    APPLOG(applog::log_level::error) << "Visimark Exception " << code << ": " << vmk_error_message(code)
                                     << '\n'
                                     << call;
    // The exception carries just the code; the call text goes to the log alone.
    throw error(code);
}

void fail_raw_image(vmk_raw_image_error_type code, char const* call) {
    APPLOG(applog::log_level::error) << "Visimark Exception " << code << ": "
                                     << vmk_raw_image_error_message(code) << '\n'
                                     << call;
    throw raw_image_error(code);
}

} // namespace detail

} // namespace vmk
