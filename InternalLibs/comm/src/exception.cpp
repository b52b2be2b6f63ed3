/*
 * Builds the library's exceptions and turns numeric error codes into typed throws. Each
 * constructor settles the message first, falling back to a fixed text when none is given, and then
 * renders an HTML error page from that message and the HTTP status. In the other direction,
 * raise_exception takes a bare number and funnels into one switch that picks the concrete class to
 * throw, so callers can catch by type.
 */
#include "comm/exception.hpp"

#include "comm/http_constants.hpp"

#include <array>

namespace comm {

namespace {

// Indexed directly by error code, so the order matters: slot 0 serves codes out of range and slots
// 1 to 14 belong to the codes of the same value. A new entry also needs the upper bound in
// default_text raised.
std::array<std::string, 15> const default_texts{
    "invalid code",
    "method or args is missing or have incorrect type",
    "method not found",
    "permission denied",
    "call succeeded but reply is too large",
    "logic error; probably an invalid argument",
    "runtime error",
    "unknown error",
    "handle error",
    "item not found",
    "connection failed",
    "call timed out",
    "call interrupted",
    "error while processing input data",
    "failed to obtain lock",
};

// An empty message is replaced by the default text before the cause is appended, so code 14 with a
// cause reading "busy" gives "failed to obtain lock (was: busy)".
std::string compose_message(exception::error_code code, std::string const& message,
                            std::exception const* cause) {
    std::string text = message.empty() ? exception::default_text(code) : message;
    if (cause) {
        text += " (was: ";
        text += cause->what();
        text += ")";
    }
    return text;
}

std::string compose_html(exception::error_code code, unsigned status, std::string const& message) {
    std::string reason = http_status_codes::find(status);
    // A status with no known reason phrase still yields a complete page, with this text in both
    // title and heading.
    if (reason.empty()) reason = "Invalid Error Code";
    std::string page = "<html><head><title>";
    page += std::to_string(status);
    page += ' ';
    page += reason;
    page += "</title></head>\n<body><h1>";
    page += reason;
    page += "</h1>\n<p><code>";
    page += std::to_string(static_cast<std::int32_t>(code));
    page += "</code> ";
    page += message;
    page += "</p>\n</body></html>\n";
    return page;
}

} // namespace

std::string const& exception::default_text(std::int64_t code) noexcept {
    if (code < 1 || code > 14) return default_texts[0];
    return default_texts[static_cast<std::size_t>(code)];
}

// m_html is built from m_message, so the class must declare m_message first: members are
// initialised in declaration order, whatever the order written here.
exception::exception(error_code code, unsigned status)
    : m_code(code), m_message(compose_message(code, std::string(), nullptr)), m_status(status),
      m_html(compose_html(code, status, m_message)) {}

exception::exception(error_code code, unsigned status, std::string const& message)
    : m_code(code), m_message(compose_message(code, message, nullptr)), m_status(status),
      m_html(compose_html(code, status, m_message)) {}

exception::exception(error_code code, unsigned status, std::string const& message,
                     std::exception const& cause)
    : m_code(code), m_message(compose_message(code, message, &cause)), m_status(status),
      m_html(compose_html(code, status, m_message)) {}

// Gives the generic text for the code, even when the exception carries its own message.
std::string const& exception::code_string() const noexcept {
    return default_text(m_code);
}

namespace {

// The cause is a pointer so that null can mean "none"; E needs a constructor for each form.
template <class E> [[noreturn]] void throw_with(std::string const& message, std::exception const* cause) {
    if (cause) throw E(message, *cause);
    throw E(message);
}

[[noreturn]] void raise(unsigned code, std::string const& message, std::exception const* cause) {
    switch (static_cast<exception::error_code>(code)) {
    case exception::MALFORMED_CALL:
        throw_with<malformed_call>(message, cause);
    case exception::METHOD_NOT_FOUND:
        throw_with<method_not_found>(message, cause);
    case exception::PERMISSION_DENIED:
        throw_with<permission_denied>(message, cause);
    case exception::MAX_REPLY_SIZE_EXCEEDED:
        throw_with<max_reply_size_exceeded>(message, cause);
    case exception::LOGIC_ERROR:
        throw_with<logic_error>(message, cause);
    case exception::RUNTIME_ERROR:
        throw_with<runtime_error>(message, cause);
    case exception::UNKNOWN_ERROR:
        throw_with<unknown_error>(message, cause);
    case exception::HANDLE_ERROR:
        throw_with<handle_error>(message, cause);
    case exception::NOT_FOUND_ERROR:
        throw_with<not_found_error>(message, cause);
    case exception::CONNECTION_FAILURE:
        throw_with<connection_failure>(message, cause);
    case exception::CALL_TIMEOUT:
        throw_with<call_timeout>(message, cause);
    case exception::CALL_INTERRUPTED:
        throw_with<call_interrupted>(message, cause);
    case exception::DATA_ERROR:
        throw_with<data_error>(message, cause);
    case exception::LOCK_ERROR:
        throw_with<lock_error>(message, cause);
    }
    // Reached only by codes that match no case, as every case throws. The number survives just in
    // the text: 99 with "boom" becomes "unknown error: 99 boom".
    std::string text = "unknown error: " + std::to_string(static_cast<int>(code));
    if (!message.empty()) text += " " + message;
    throw_with<unknown_error>(text, cause);
}

} // namespace

void raise_exception(unsigned code) {
    raise(code, std::string(), nullptr);
}

void raise_exception(unsigned code, std::string const& message) {
    raise(code, message, nullptr);
}

void raise_exception(unsigned code, std::string const& message, std::exception const& cause) {
    raise(code, message, &cause);
}

} // namespace comm
