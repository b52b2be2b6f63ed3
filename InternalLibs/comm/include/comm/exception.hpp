#pragma once
// The failures that cross a call boundary. Each class fixes the error code that travels in the "code"
// member of an RPC error reply and the HTTP status used when the call came in over HTTP; a received
// error code is raised again as the class of that code, so a failure raised by a peer surfaces as the
// same class in the caller. An object never changes after construction.

#include <cstdint>
#include <exception>
#include <string>

namespace comm {

class exception : public std::exception {
  public:
    enum error_code : std::int32_t {
        MALFORMED_CALL = 1,
        METHOD_NOT_FOUND = 2,
        PERMISSION_DENIED = 3,
        MAX_REPLY_SIZE_EXCEEDED = 4,
        LOGIC_ERROR = 5,
        RUNTIME_ERROR = 6,
        UNKNOWN_ERROR = 7,
        HANDLE_ERROR = 8,
        NOT_FOUND_ERROR = 9,
        CONNECTION_FAILURE = 10,
        CALL_TIMEOUT = 11,
        CALL_INTERRUPTED = 12,
        DATA_ERROR = 13,
        LOCK_ERROR = 14,
    };

    // An empty message is replaced by the default text of the code; a cause's what() is appended as
    // " (was: ...)" and the cause itself is not kept.
    exception(error_code code, unsigned status);
    exception(error_code code, unsigned status, std::string const& message);
    exception(error_code code, unsigned status, std::string const& message, std::exception const& cause);

    char const* what() const noexcept override { return m_message.c_str(); }
    // The four-line HTML error page of the status, the code and the message.
    char const* html_what() const noexcept { return m_html.c_str(); }
    // The default text of the code ("invalid code" for a code outside the table).
    std::string const& code_string() const noexcept;
    error_code code() const noexcept { return m_code; }
    unsigned status() const noexcept { return m_status; }

    // The default text of any code value.
    static std::string const& default_text(std::int64_t code) noexcept;

  private:
    error_code m_code;
    std::string m_message;
    unsigned m_status;
    std::string m_html;
};

#define COMM_EXCEPTION_CLASS(NAME, CODE, STATUS)                                                             \
    class NAME : public exception {                                                                          \
      public:                                                                                                \
        explicit NAME(std::string const& message) : exception(CODE, STATUS, message) {}                      \
        NAME(std::string const& message, std::exception const& cause)                                        \
            : exception(CODE, STATUS, message, cause) {}                                                     \
        COMM_EXCEPTION_DEFAULT_CTOR_##NAME                                                                   \
    };

#define COMM_EXCEPTION_DEFAULT_CTOR_malformed_call                                                           \
    malformed_call() : exception(MALFORMED_CALL, 400) {}
#define COMM_EXCEPTION_DEFAULT_CTOR_method_not_found                                                         \
    method_not_found() : exception(METHOD_NOT_FOUND, 405) {}
#define COMM_EXCEPTION_DEFAULT_CTOR_permission_denied
#define COMM_EXCEPTION_DEFAULT_CTOR_max_reply_size_exceeded
#define COMM_EXCEPTION_DEFAULT_CTOR_logic_error
#define COMM_EXCEPTION_DEFAULT_CTOR_runtime_error
#define COMM_EXCEPTION_DEFAULT_CTOR_unknown_error
#define COMM_EXCEPTION_DEFAULT_CTOR_handle_error
#define COMM_EXCEPTION_DEFAULT_CTOR_not_found_error
#define COMM_EXCEPTION_DEFAULT_CTOR_connection_failure                                                       \
    connection_failure() : exception(CONNECTION_FAILURE, 503) {}
#define COMM_EXCEPTION_DEFAULT_CTOR_call_timeout                                                             \
    call_timeout() : exception(CALL_TIMEOUT, 504) {}
#define COMM_EXCEPTION_DEFAULT_CTOR_call_interrupted                                                         \
    call_interrupted() : exception(CALL_INTERRUPTED, 504) {}
#define COMM_EXCEPTION_DEFAULT_CTOR_data_error
#define COMM_EXCEPTION_DEFAULT_CTOR_lock_error

COMM_EXCEPTION_CLASS(malformed_call, MALFORMED_CALL, 400)
COMM_EXCEPTION_CLASS(method_not_found, METHOD_NOT_FOUND, 405)
COMM_EXCEPTION_CLASS(permission_denied, PERMISSION_DENIED, 403)
COMM_EXCEPTION_CLASS(max_reply_size_exceeded, MAX_REPLY_SIZE_EXCEEDED, 509)
COMM_EXCEPTION_CLASS(logic_error, LOGIC_ERROR, 412)
COMM_EXCEPTION_CLASS(runtime_error, RUNTIME_ERROR, 500)
COMM_EXCEPTION_CLASS(unknown_error, UNKNOWN_ERROR, 500)
COMM_EXCEPTION_CLASS(handle_error, HANDLE_ERROR, 410)
COMM_EXCEPTION_CLASS(not_found_error, NOT_FOUND_ERROR, 404)
COMM_EXCEPTION_CLASS(connection_failure, CONNECTION_FAILURE, 503)
COMM_EXCEPTION_CLASS(call_timeout, CALL_TIMEOUT, 504)
COMM_EXCEPTION_CLASS(call_interrupted, CALL_INTERRUPTED, 504)
COMM_EXCEPTION_CLASS(data_error, DATA_ERROR, 409)
COMM_EXCEPTION_CLASS(lock_error, LOCK_ERROR, 423)

#undef COMM_EXCEPTION_CLASS

// Throws the class whose code is `code` with the message (and cause). A code outside 1 to 14, compared
// as an unsigned number, throws unknown_error "unknown error: <code as signed>[ <message>]".
[[noreturn]] void raise_exception(unsigned code);
[[noreturn]] void raise_exception(unsigned code, std::string const& message);
[[noreturn]] void raise_exception(unsigned code, std::string const& message, std::exception const& cause);

} // namespace comm
