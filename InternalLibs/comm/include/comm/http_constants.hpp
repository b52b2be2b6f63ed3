#pragma once
// Constants of HTTP requests and replies shared by the HTTP parts of the communication library.

#include <string>
#include <string_view>

namespace comm {

// Reason texts of HTTP status codes.
struct http_status_codes {
    // The reason text of `code`; the empty string for a code the table does not hold.
    static std::string const& find(unsigned code);
};

// The reason phrase of a status code from the same table, or an empty text for a code the table does
// not hold. The reference stays valid for the life of the process.
std::string const& http_status_reason(unsigned code);

inline constexpr std::string_view http_default_user_agent = "Mozilla/5.0";
inline constexpr std::string_view http_server_name = "Corvantis, Inc.";
inline constexpr std::string_view http_method_head = "HEAD";
inline constexpr std::string_view http_method_get = "GET";
inline constexpr std::string_view http_method_put = "PUT";
inline constexpr std::string_view http_method_post = "POST";
inline constexpr std::string_view http_method_delete = "DELETE";
inline constexpr std::string_view json_content_type = "application/json";

inline constexpr std::string_view http_default_port = "80";
inline constexpr std::string_view https_default_port = "443";

// The port text a URL implies by its scheme when it names no port: "80" for "http://", "443" for
// "https://", empty for anything else.
std::string_view default_port_for_url(std::string_view url);

} // namespace comm
