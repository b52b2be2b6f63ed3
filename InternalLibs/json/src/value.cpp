/*
 * Carries the comparisons, the lifetime of the held payload and the loose conversions of
 * json::value. Both comparison operators enter recursive walks that look at the kinds first, then
 * pass containers to helpers which call back for each element. Copying and destroying switch on
 * the kind tag to pick the union member, so tag and payload must agree whenever they run. The
 * conversions handle the kinds they can translate and leave the rest to get.
 */
#include "json/value.hpp"

#include <cstring>

#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "json/base64.hpp"
#include "json/errors.hpp"

namespace json {

string const& type_name(int index) {
    // Built once and kept until exit, so the returned reference may be held. The order has to
    // follow the kind numbering; an index such as -1 or 8 falls through to "unknown".
    static string const names[] = {"null",   "boolean", "integer", "real",
                                   "string", "binary",  "array",   "object"};
    if (index >= 0 && index < 8) return names[index];
    static string const unknown("unknown");
    return unknown;
}

namespace detail {

// Takes kind indexes: 2 and 4 give "json::bad_get: expected integer but found string".
void throw_bad_get(int expected, int found) {
    std::string msg("json::bad_get: expected ");
    msg += type_name(expected).str();
    msg += " but found ";
    msg += type_name(found).str();
    throw bad_get(std::move(msg));
}

void throw_positive_overflow() {
    throw boost::numeric::positive_overflow();
}

} // namespace detail

namespace {

// Equality and order walk nested arrays and objects here directly, once per level: the order is
// three-way, so that no level compares its elements twice.

bool equal(value const& a, value const& b);

bool equal_arrays(array const& a, array const& b) {
    if (a.size() != b.size()) return false;
    // Only i is tested against its end; the size check above is what keeps j in range.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (!equal(*i, *j)) return false;
    return true;
}

// Members are paired by position, so two objects are equal only if they also iterate in the same
// order.
bool equal_objects(object const& a, object const& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (!(i->first == j->first) || !equal(i->second, j->second)) return false;
    return true;
}

bool equal(value const& a, value const& b) {
    // No numeric conversion takes place: integer 1 and real 1.0 are unequal.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case kind::null:
        return true;
    case kind::boolean:
        return *a.get_if<bool>() == *b.get_if<bool>();
    case kind::integer:
        return *a.get_if<long long>() == *b.get_if<long long>();
    case kind::real:
        return *a.get_if<double>() == *b.get_if<double>();
    case kind::string:
        return *a.get_if<json::string>() == *b.get_if<json::string>();
    case kind::binary:
        return *a.get_if<json::binary>() == *b.get_if<json::binary>();
    case kind::array:
        return equal_arrays(*a.get_if<json::array>(), *b.get_if<json::array>());
    default:
        return equal_objects(*a.get_if<json::object>(), *b.get_if<json::object>());
    }
}

// Negative, zero or positive; zero also for a NaN against anything (neither is less).
int compare(value const& a, value const& b);

template <class T> int compare_scalars(T const& a, T const& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_sizes(std::size_t a, std::size_t b) {
    // Compared rather than subtracted, since an unsigned difference would wrap.
    return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_binaries(binary const& a, binary const& b) {
    // With shared storage the common prefix is identical, so the length alone decides.
    if (a.data() != b.data()) {
        std::size_t const n = a.size() < b.size() ? a.size() : b.size();
        // Keeps memcmp away from the pointers of empty binaries. For bytes 1 2 against 1 2 3, n is
        // 2, memcmp gives 0 and the sizes then give -1.
        if (n)
            if (int r = std::memcmp(a.data(), b.data(), n)) return r;
    }
    return compare_sizes(a.size(), b.size());
}

int compare_arrays(array const& a, array const& b) {
    auto i = a.begin(), j = b.begin();
    for (; i != a.end() && j != b.end(); ++i, ++j)
        if (int r = compare(*i, *j)) return r;
    return compare_sizes(a.size(), b.size());
}

int compare_objects(object const& a, object const& b) {
    auto i = a.begin(), j = b.begin();
    for (; i != a.end() && j != b.end(); ++i, ++j) {
        // The key outranks the value: {"a":2} sorts before {"b":1}.
        if (int r = i->first.compare(j->first)) return r;
        if (int r = compare(i->second, j->second)) return r;
    }
    return compare_sizes(a.size(), b.size());
}

int compare(value const& a, value const& b) {
    // Different kinds order by kind alone, so integer 5 sorts before real 1.0.
    if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
    switch (a.kind()) {
    case kind::null:
        return 0;
    case kind::boolean:
        return compare_scalars(*a.get_if<bool>(), *b.get_if<bool>());
    case kind::integer:
        return compare_scalars(*a.get_if<long long>(), *b.get_if<long long>());
    case kind::real:
        return compare_scalars(*a.get_if<double>(), *b.get_if<double>());
    case kind::string:
        return a.get_if<json::string>()->compare(*b.get_if<json::string>());
    case kind::binary:
        return compare_binaries(*a.get_if<json::binary>(), *b.get_if<json::binary>());
    case kind::array:
        return compare_arrays(*a.get_if<json::array>(), *b.get_if<json::array>());
    default:
        return compare_objects(*a.get_if<json::object>(), *b.get_if<json::object>());
    }
}

} // namespace

bool operator==(value const& a, value const& b) {
    return equal(a, b);
}

bool operator<(value const& a, value const& b) {
    return compare(a, b) < 0;
}

// Constructs into raw storage: no live payload may be in u_, and o must hold one of the four
// non-scalar kinds, because the default branch assumes an object. k_ is left for the caller to
// set.
void value::copy_held(value const& o) {
    switch (o.k_) {
    case kind::string:
        ::new (static_cast<void*>(&u_)) string(o.u_.s);
        break;
    case kind::binary:
        ::new (static_cast<void*>(&u_)) binary(o.u_.bin);
        break;
    case kind::array:
        ::new (static_cast<void*>(&u_)) array(o.u_.a);
        break;
    default:
        ::new (static_cast<void*>(&u_)) object(o.u_.o);
        break;
    }
}

// k_ must still name the live payload here. It stays unchanged afterwards, so the caller must not
// let a second destruction follow.
void value::destroy_held() noexcept {
    switch (k_) {
    case kind::string:
        u_.s.~string();
        break;
    case kind::binary:
        u_.bin.~binary();
        break;
    case kind::array:
        u_.a.~array();
        break;
    default:
        u_.o.~object();
        break;
    }
}

long long value::to_integer() const {
    // The whole text must parse: "12" gives 12, while "1.5" throws boost::bad_lexical_cast.
    if (auto s = get_if<string>()) return boost::lexical_cast<long long>(s->data(), s->size());
    return get<long long>();
}

double value::to_real() const {
    switch (kind()) {
    case kind::integer:
        // Magnitudes above 2^53 may round: 9007199254740993 becomes 9007199254740992.
        return static_cast<double>(*get_if<long long>());
    case kind::real:
        return *get_if<double>();
    case kind::string: {
        string const& s = *get_if<string>();
        return boost::lexical_cast<double>(s.data(), s.size());
    }
    default:
        return get<double>();
    }
}

string value::to_string() const {
    if (auto b = get_if<binary>()) return detail::base64_encode(*b);
    return get<string>();
}

binary value::to_binary() const {
    // Text is taken as base64 and decoded, the reverse of to_string; its characters are not copied
    // as bytes.
    if (auto s = get_if<string>()) return detail::base64_decode(*s);
    return get<binary>();
}

bool value::to_boolean() const noexcept {
    switch (kind()) {
    case kind::null:
        return false;
    case kind::boolean:
        return *get_if<bool>();
    case kind::integer:
        return *get_if<long long>() != 0;
    case kind::real:
        return *get_if<double>() != 0.0;
    case kind::string: {
        string const& s = *get_if<string>();
        // Only the empty text and exactly "0" are false; "false" and "00" are true.
        return !(s.empty() || s == "0");
    }
    case kind::binary:
        return !get_if<binary>()->empty();
    case kind::array:
        return !get_if<array>()->empty();
    default:
        return !get_if<object>()->empty();
    }
}

} // namespace json
