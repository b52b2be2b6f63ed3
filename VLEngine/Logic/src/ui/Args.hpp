#pragma once
// Readers of an interface call's argument object, shared by the handlers. Optional values are read
// leniently (absent, null or of another kind is the default); required values strictly, so that a
// missing or wrongly typed one fails with json::bad_get and the call boundary replies with its error.

#include <optional>
#include <string>

#include "json/value.hpp"

namespace Logic::arguments {

// The member `key`; an absent key reads as null.
inline json::value const& arg(json::object const& args, char const* key) {
    static json::value const null_value;
    auto it = args.find(json::string(key));
    return it == args.end() ? null_value : it->second;
}

// Whether the key is there at all, null included.
inline bool has_arg(json::object const& args, char const* key) {
    return args.find(json::string(key)) != args.end();
}

// A boolean flag: false unless it is the boolean true.
inline bool flag_arg(json::object const& args, char const* key) {
    return arg(args, key).get_safe<bool>(false);
}

// An integer, 0 for any other kind.
inline long long integer_arg(json::object const& args, char const* key) {
    return arg(args, key).get_safe<long long>(0);
}

// An integer, or nothing for any other kind.
inline std::optional<long long> optional_integer_arg(json::object const& args, char const* key) {
    json::value const& v = arg(args, key);
    if (!v.is_type<long long>()) return std::nullopt;
    return v.get<long long>();
}

// A required string: json::bad_get when it is absent or of another kind.
inline std::string string_arg(json::object const& args, char const* key) {
    return arg(args, key).get<json::string>().str();
}

} // namespace Logic::arguments
