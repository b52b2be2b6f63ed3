#pragma once
// The user's e-mail account settings in the user database: the provider and user name as the interface
// sent them, and the password in a protected form that only this engine can turn back.
//
// The password value (any json value, kept as its json text) is sealed with AES-256-GCM under a 32-byte
// key of its own, in the file "email.key" beside the user database (made on first use from the system's
// random source, mode 0600, never rewritten). "email/password" then holds the text
// "vlpw1:" + Base64(12-byte nonce | cipher text | 16-byte tag), a new nonce on every write. A value
// without that prefix was written in clear text before: it reads unchanged until the next write. A
// value that cannot be opened (key file gone or changed, text damaged) reads as null, with a WARNING
// that names the key and never the value.

#include "json/value.hpp"

#include <filesystem>
#include <string>

namespace Logic::email_config {

inline constexpr char const* key_file_name = "email.key";
inline constexpr char const* sealed_prefix = "vlpw1:";

// The key file of the current user folder.
std::filesystem::path key_file();

// The three values in one unique transaction; an absent one is written as null.
void set(json::object const& args);
// {"Provider", "Username", "Password"}, each null when not stored; the password in clear.
json::object get();
// {"total_email", "total_photo"}, the usage counters as stored.
json::object sent();

// The sealed text of a value, and the value again (null when it cannot be opened).
std::string seal(json::value const& value);
json::value open_sealed(std::string const& text);

} // namespace Logic::email_config
