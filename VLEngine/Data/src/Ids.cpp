/*
 * Reads and writes ids as json, each kind of id being known by a text token and a small code.
 * Reading accepts an object with the token as member name, an array of token and number, a string
 * of token and number run together, or an integer whose low four bits carry the kind. Writing uses
 * either that integer or the token shape chosen for the process.
 */
#include "Data/Ids.hpp"

#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include "Data/IdForm.hpp"
#include "applog/logger.hpp"

namespace Data::detail {

namespace {

[[noreturn]] void invalid_id() {
    throw std::invalid_argument("invalid id");
}

bool starts_with_token(json::string const& text, json::string const& token) {
    std::string const s = text.str();
    std::string const t = token.str();
    // compare clips the range to the text's length, so a text shorter than the token simply does
    // not match.
    return s.compare(0, t.size(), t) == 0;
}

std::int64_t tag_of(int code) {
    // Tags are odd, and a code must not exceed 7 for its tag to fit in the four tag bits.
    return 2 * code + 1;
}

constexpr std::int64_t tag_mask = 15;
constexpr int tag_bits = 4;

} // namespace

std::int64_t id_from_json(json::value const& v, json::string const& token, int code, bool negative_ok) {
    switch (v.kind()) {
    case json::kind::object: {
        json::object const& o = v.get<json::object>();
        auto const it = o.find(token);
        // An object without the member of this kind's token (another kind's id, or no id at all) is
        // no id of this kind; a member of another json type is a type error.
        if (it == o.end()) invalid_id();
        return it->second.get<long long>();
    }
    case json::kind::array: {
        json::array const& a = v.get<json::array>();
        if (a.size() != 2) invalid_id();
        if (a[0].get<json::string>() != token) invalid_id();
        return a[1].get<long long>();
    }
    case json::kind::string: {
        json::string const& s = v.get<json::string>();
        if (!starts_with_token(s, token)) invalid_id();
        // lexical_cast needs the whole remainder to be a number; a bare token throws
        // bad_lexical_cast instead of invalid_argument.
        return boost::lexical_cast<std::int64_t>(s.str().substr(token.str().size()));
    }
    case json::kind::null:
    case json::kind::boolean:
    case json::kind::integer:
    case json::kind::real:
    case json::kind::binary:
        break;
    }
    // Code 0 marks a kind that has no integer form.
    if (code == 0) invalid_id();
    long long const n = v.get<long long>();
    if (n < 0) {
        // A negative id is returned as it stands, without tag check or shift.
        if (negative_ok) return n;
        APPLOG(applog::log_level::error) << "negative id " << n;
        invalid_id();
    }
    if ((n & tag_mask) != tag_of(code)) {
        APPLOG(applog::log_level::error)
            << "id " << n << " has invalid type [" << token.str() << "," << code << "]";
        invalid_id();
    }
    // With code 2 the tag is 5, so 165 passes the check and yields 10.
    return n >> tag_bits;
}

bool id_is_json(json::value const& v, json::string const& token, int code) {
    switch (v.kind()) {
    case json::kind::object: {
        json::object const& o = v.get<json::object>();
        auto const it = o.find(token);
        return it != o.end() && it->second.is_type<long long>();
    }
    case json::kind::array: {
        json::array const& a = v.get<json::array>();
        return a.size() == 2 && a[0] == json::value(token) && a[1].is_type<long long>();
    }
    case json::kind::string:
        return starts_with_token(v.get<json::string>(), token);
    case json::kind::integer: {
        if (code == 0) return false;
        long long const n = v.get<long long>();
        // Negative numbers do not count as ids here, even for kinds that id_from_json reads with
        // negative_ok.
        return n > 0 && (n & tag_mask) == tag_of(code);
    }
    case json::kind::null:
    case json::kind::boolean:
    case json::kind::real:
    case json::kind::binary:
        break;
    }
    return false;
}

// Multiplying by 16 frees the low four bits for the tag: value 10 with code 2 gives 165, which
// id_from_json turns back into 10.
json::value id_as_integer(std::int64_t value, int code) {
    // Computed in 64 bits, wrapping as the stored form does.
    auto const n = static_cast<std::uint64_t>(value) * 16u + static_cast<std::uint64_t>(tag_of(code));
    return json::value(static_cast<long long>(n));
}

json::value id_write_json(std::int64_t value, json::string const& token) {
    return id_to_json(token, value, current_id_form());
}

} // namespace Data::detail
