#include "json/value.hpp"

#include <cstring>

#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "json/base64.hpp"
#include "json/errors.hpp"

namespace json {

string const& type_name(int index) {
    static string const names[] = {"null",   "boolean", "integer", "real",
                                   "string", "binary",  "array",   "object"};
    if (index >= 0 && index < 8) return names[index];
    static string const unknown("unknown");
    return unknown;
}

namespace detail {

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
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (!equal(*i, *j)) return false;
    return true;
}

bool equal_objects(object const& a, object const& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (!(i->first == j->first) || !equal(i->second, j->second)) return false;
    return true;
}

bool equal(value const& a, value const& b) {
    auto const& va = a.variant();
    auto const& vb = b.variant();
    if (va.index() != vb.index()) return false;
    switch (a.kind()) {
    case kind::null:
        return true;
    case kind::boolean:
        return *std::get_if<bool>(&va) == *std::get_if<bool>(&vb);
    case kind::integer:
        return *std::get_if<long long>(&va) == *std::get_if<long long>(&vb);
    case kind::real:
        return *std::get_if<double>(&va) == *std::get_if<double>(&vb);
    case kind::string:
        return *std::get_if<json::string>(&va) == *std::get_if<json::string>(&vb);
    case kind::binary:
        return *std::get_if<json::binary>(&va) == *std::get_if<json::binary>(&vb);
    case kind::array:
        return equal_arrays(*std::get_if<json::array>(&va), *std::get_if<json::array>(&vb));
    default:
        return equal_objects(*std::get_if<json::object>(&va), *std::get_if<json::object>(&vb));
    }
}

// Negative, zero or positive; zero also for a NaN against anything (neither is less).
int compare(value const& a, value const& b);

template <class T> int compare_scalars(T const& a, T const& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_sizes(std::size_t a, std::size_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_binaries(binary const& a, binary const& b) {
    if (a.data() != b.data()) {
        std::size_t const n = a.size() < b.size() ? a.size() : b.size();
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
        if (int r = i->first.compare(j->first)) return r;
        if (int r = compare(i->second, j->second)) return r;
    }
    return compare_sizes(a.size(), b.size());
}

int compare(value const& a, value const& b) {
    auto const& va = a.variant();
    auto const& vb = b.variant();
    if (va.index() != vb.index()) return va.index() < vb.index() ? -1 : 1;
    switch (a.kind()) {
    case kind::null:
        return 0;
    case kind::boolean:
        return compare_scalars(*std::get_if<bool>(&va), *std::get_if<bool>(&vb));
    case kind::integer:
        return compare_scalars(*std::get_if<long long>(&va), *std::get_if<long long>(&vb));
    case kind::real:
        return compare_scalars(*std::get_if<double>(&va), *std::get_if<double>(&vb));
    case kind::string:
        return std::get_if<json::string>(&va)->compare(*std::get_if<json::string>(&vb));
    case kind::binary:
        return compare_binaries(*std::get_if<json::binary>(&va), *std::get_if<json::binary>(&vb));
    case kind::array:
        return compare_arrays(*std::get_if<json::array>(&va), *std::get_if<json::array>(&vb));
    default:
        return compare_objects(*std::get_if<json::object>(&va), *std::get_if<json::object>(&vb));
    }
}

} // namespace

bool operator==(value const& a, value const& b) {
    return equal(a, b);
}

bool operator<(value const& a, value const& b) {
    return compare(a, b) < 0;
}

long long value::to_integer() const {
    if (auto s = std::get_if<string>(&v_)) return boost::lexical_cast<long long>(s->data(), s->size());
    return get<long long>();
}

double value::to_real() const {
    switch (kind()) {
    case kind::integer:
        return static_cast<double>(*std::get_if<long long>(&v_));
    case kind::real:
        return *std::get_if<double>(&v_);
    case kind::string: {
        string const& s = *std::get_if<string>(&v_);
        return boost::lexical_cast<double>(s.data(), s.size());
    }
    default:
        return get<double>();
    }
}

string value::to_string() const {
    if (auto b = std::get_if<binary>(&v_)) return detail::base64_encode(*b);
    return get<string>();
}

binary value::to_binary() const {
    if (auto s = std::get_if<string>(&v_)) return detail::base64_decode(*s);
    return get<binary>();
}

bool value::to_boolean() const noexcept {
    switch (kind()) {
    case kind::null:
        return false;
    case kind::boolean:
        return *std::get_if<bool>(&v_);
    case kind::integer:
        return *std::get_if<long long>(&v_) != 0;
    case kind::real:
        return *std::get_if<double>(&v_) != 0.0;
    case kind::string: {
        string const& s = *std::get_if<string>(&v_);
        return !(s.empty() || s == "0");
    }
    case kind::binary:
        return !std::get_if<binary>(&v_)->empty();
    case kind::array:
        return !std::get_if<array>(&v_)->empty();
    default:
        return !std::get_if<object>(&v_)->empty();
    }
}

} // namespace json
