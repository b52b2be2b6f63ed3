#pragma once
// The engine's identity: version and build stamp, the texts built from them, the default endpoints of
// the product's servers, and the names of the engine's own files and folders.

#include <optional>
#include <string>

namespace Identity {

struct version_stamp {
    std::string major, minor, patch;
    // "INTERNAL" marks a build without a number.
    std::string build;
    std::string build_host, build_date;
};

// The stamp of this build: 4.0.1, build 15657.
version_stamp const& stamp();

// build + "@" + build date + "/" + build host.
std::string build_text(version_stamp const& s = stamp());
// major.minor.patch, then "." + build unless the build is "INTERNAL".
std::string version_string(version_stamp const& s = stamp());
// "VLEngine/" major.minor " (" machine ["; " os] "; rv:" version ")"; the engine's RPC identity text.
std::string user_agent(version_stamp const& s = stamp());
std::string user_agent(version_stamp const& s, std::string const& machine, std::string const& os);

// Server endpoints by role. Hosts and ports are text.
struct endpoint {
    std::string host, port;
    friend bool operator==(endpoint const&, endpoint const&) = default;
};

enum class server_role { reg, proxy, backup };

// The built-in endpoint of a role.
endpoint default_endpoint(server_role role);
// The development port of a role ("reg-test", "proxy-test"); for the backup server the port plus 10.
std::string development_port(server_role role, std::string const& current_port);

// Applies the options of a role to its built-in endpoint: `value` ("host" or "host:port", split at the
// last colon; without a colon only the host changes), then `test` (replaces only the port).
endpoint apply_server_options(server_role role, std::optional<std::string> const& value, bool test);
// The same with the values of the run's options "reg"/"reg-test", "proxy"/"proxy-test",
// "backup"/"backup-test".
endpoint configured_endpoint(server_role role);

// The built-in root certificate (PEM) that verifies the product's servers.
std::string const& root_certificate();
// The root certificate (PEM) that a link to a server of the role trusts: the file named by the option
// "server-ca" when given (for every role and endpoint: whoever starts the engine chooses its trust),
// else the built-in root. Throws std::runtime_error when the named file cannot be read or holds no
// certificate.
std::string server_root_certificate(server_role role);

// The host (optionally ":port") of the product web site's download notification page, and the
// page's path. The option "dlnotify" replaces the built-in host.
std::string download_notification_host();
inline constexpr char const* download_notification_path = "/dlnotify.php";

// The engine id of the product's photo-mail service engine (40 lower-case hexadecimal digits).
extern char const* const photo_mail_engine_id;
// The engine id of the product's upload service engine (40 lower-case hexadecimal digits).
extern char const* const upload_service_engine_id;
// The web address of the product's public photo-set pages, ending in "/~"; a set's link is this prefix
// followed by the set's hash.
extern char const* const upload_link_prefix;

// File and folder names.
inline constexpr char const* user_db_file = "vellumo.db";    // in the user folder
inline constexpr char const* library_db_file = "library.db"; // in a library's data folder
inline constexpr char const* library_data_folder = "Vellumo Data";
inline constexpr char const* former_library_data_folder = ".vellumo";
inline constexpr char const* ui_port_file = "ui_port.tmp"; // in the user folder; removed at stop

} // namespace Identity
