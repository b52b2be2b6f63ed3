#pragma once
// What the units of the account connection share: reading reply members, the failure line of a reply,
// and the UTC time texts of the account server ("20261201T101010").

#include "applog/logger.hpp"
#include "json/value.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace dba {
class db_sqlite;
}

namespace Logic::reg_detail {

inline json::value member(json::object const& o, char const* key) {
    return o[json::string(key)];
}

inline bool has(json::object const& o, char const* key) {
    return o.count(json::string(key)) != 0;
}

// "RegConnection: <method> call failed (<code>) <error>" at WARNING.
void log_failed(char const* method, json::object const& reply);

inline bool reply_ok(json::object const& reply) {
    return member(reply, "code").get_safe<long long>(-1) == 0;
}

// UTC to the second in ISO basic form: 8 date digits, T, 6 time digits.
std::string iso_basic(std::chrono::system_clock::time_point t);
// The time of such a text (the first 15 characters); empty when it is not one.
std::optional<std::chrono::system_clock::time_point> parse_iso_basic(std::string const& text);
// The server date the connection holds: json::bad_get when it is no text in that form.
std::chrono::system_clock::time_point server_time(json::value const& date);
// The date library's default text form of a time ("2026-Dec-01 10:10:10").
std::string time_text(std::chrono::system_clock::time_point t);

// The sixteen library counts of "setLibraryStats", read in one transaction of the library `lib`.
json::object library_counts(dba::db_sqlite const& lib);

} // namespace Logic::reg_detail
