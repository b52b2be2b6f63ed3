/*
 * Maps HTTP status codes to their reason texts and URL schemes to default ports. The texts sit in
 * one table that is built once, during static initialisation or at an earlier first use, and is
 * only read afterwards. Lookups return references into it, which stay valid until the statics are
 * destroyed at process end.
 */
#include "comm/http_constants.hpp"

#include <map>

namespace comm {

namespace {

struct status_table {
    // Never assigned, so it stays empty; it gives a lookup of an unknown code something lasting to
    // refer to.
    std::string fallback;
    std::map<unsigned, std::string> texts;

    status_table()
        : texts{
              {100, "Continue"},
              {101, "Switching Protocols"},
              {200, "OK"},
              {201, "Created"},
              {202, "Accepted"},
              {203, "Non-Authoritative Information"},
              {204, "No Content"},
              {205, "Reset Content"},
              {206, "Partial Content"},
              {300, "Multiple Choices"},
              {301, "Moved Permanently"},
              {302, "Found"},
              {303, "See Other"},
              {304, "Not Modified"},
              {305, "Use Proxy"},
              {307, "Temporary Redirect"},
              {400, "Bad Request"},
              {401, "Unauthorized"},
              {402, "Payment Required"},
              {403, "Forbidden"},
              {404, "Not Found"},
              {405, "Method Not Allowed"},
              {406, "Not Acceptable"},
              {407, "Proxy Authentication Required"},
              {408, "Request Timeout"},
              {409, "Conflict"},
              {410, "Gone"},
              {411, "Length Required"},
              {412, "Precondition Failed"},
              {413, "Request Entity Too Large"},
              {414, "Request-URI Too Long"},
              {415, "Unsupported Media Type"},
              {416, "Requested Range Not Satisfiable"},
              {417, "Expectation Failed"},
              {418, "I'm a teapot"},
              {421, "There are too many connections from your internet address"},
              {422, "Unprocessable Entity"},
              {423, "Locked"},
              {424, "Failed Dependency"},
              {425, "Unordered Collection"},
              {426, "Upgrade Required"},
              {449, "Retry With"},
              {450, "Blocked by Windows Parental Controls"},
              {500, "Internal Server Error"},
              {501, "Not Implemented"},
              {502, "Bad Gateway"},
              {503, "Service Unavailable"},
              {504, "Gateway Timeout"},
              {505, "HTTP Version Not Supported"},
              {506, "Variant Also Negotiates"},
              {507, "Insufficient Storage"},
              {509, "Bandwidth Limit Exceeded"},
              {510, "Not Extended"},
              {530, "User access denied"},
          } {}
};

// A function-local static is built at the first call, so code that runs during the static
// initialisation of another source finds a complete table, whatever the order.
status_table const& table() {
    static status_table const t;
    return t;
}

// Built before main like the other constants of the library.
struct build_now {
    build_now() { table(); }
} const build_table_now;

} // namespace

// Uses find because the table is const and must not grow: 404 gives "Not Found", while an unlisted
// code such as 299 gives the empty fallback, not an error.
std::string const& http_status_codes::find(unsigned code) {
    auto const& t = table();
    auto it = t.texts.find(code);
    return it == t.texts.end() ? t.fallback : it->second;
}

std::string const& http_status_reason(unsigned code) {
    return http_status_codes::find(code);
}

// Looks only at the scheme, in lower case, and ignores a port written in the URL. A text shorter
// than the prefix is harmless, since substr shortens the range. The result is empty for other
// schemes.
std::string_view default_port_for_url(std::string_view url) {
    if (url.substr(0, 7) == "http://") return http_default_port;
    if (url.substr(0, 8) == "https://") return https_default_port;
    return {};
}

} // namespace comm
