// Pullers: assembly of pulled values, pullers over existing values, and the converting pullers
// between text and bytes.

#include "json/puller.hpp"

#include <typeinfo>

#include "base64_stream.hpp"
#include "puller_impl.hpp"
#include "stream_variant.hpp"
#include "json/errors.hpp"

namespace json {

namespace detail {

template class basic_puller<json::string, json::string, string_puller_ops>;
template class basic_puller<json::binary, json::binary, binary_puller_ops>;
template class basic_puller<value_puller, json::array, array_puller_ops>;
template class basic_puller<member_puller, json::object, object_puller_ops>;

json::string string_puller_ops::final_value(piece_queue<json::string>::iterator first,
                                            piece_queue<json::string>::iterator last) {
    if (first == last) return json::string();
    if (last - first == 1) return *first;
    std::size_t total = 0;
    for (auto i = first; i != last; ++i)
        total += i->size();
    std::string buf;
    buf.reserve(total);
    for (; first != last; ++first)
        buf.append(first->data(), first->size());
    return json::string(std::move(buf));
}

json::binary binary_puller_ops::final_value(piece_queue<json::binary>::iterator first,
                                            piece_queue<json::binary>::iterator last) {
    std::size_t total = 0;
    for (auto i = first; i != last; ++i)
        total += i->size();
    std::string buf;
    buf.reserve(total);
    for (; first != last; ++first)
        buf.append(first->chars(), first->size());
    return json::binary(std::move(buf));
}

json::array array_puller_ops::final_value(piece_queue<value_puller>::iterator first,
                                          piece_queue<value_puller>::iterator last) {
    std::vector<json::value> v;
    v.reserve(static_cast<std::size_t>(last - first));
    for (; first != last; ++first)
        v.push_back(first->to_value());
    return json::array(std::move(v));
}

json::object object_puller_ops::final_value(piece_queue<member_puller>::iterator first,
                                            piece_queue<member_puller>::iterator last) {
    json::object obj =
        json::object::with_capacity(json::key_ordering(), static_cast<std::size_t>(last - first));
    json::object::base_type& m = obj.base_map();
    for (; first != last; ++first)
        m.insert_or_assign(first->first, first->second.to_value());
    return obj;
}

namespace {

// Text pieces as byte pieces sharing the text's buffer.
struct cast_to_binary {
    string_puller source;
    boost::optional<json::binary> operator()() {
        boost::optional<json::string> piece = source();
        if (!piece) return boost::none;
        return json::binary(*piece);
    }
};

// Byte pieces copied into text pieces.
struct cast_to_string {
    binary_puller source;
    boost::optional<json::string> operator()() {
        boost::optional<json::binary> piece = source();
        if (!piece) return boost::none;
        return json::string(piece->chars(), piece->size());
    }
};

struct base64_pull_encoder {
    binary_puller source;
    std::shared_ptr<base64_stream_encoder> coder = std::make_shared<base64_stream_encoder>();
    boost::optional<json::string> operator()() {
        boost::optional<json::binary> piece = source();
        std::string out;
        if (piece) {
            coder->encode(out, piece->data(), piece->size());
            return json::string(std::move(out));
        }
        if (!coder->pending()) return boost::none;
        coder->finish(out);
        return json::string(std::move(out));
    }
};

struct base64_pull_decoder {
    string_puller source;
    std::shared_ptr<base64_stream_decoder> coder = std::make_shared<base64_stream_decoder>();
    boost::optional<json::binary> operator()() {
        boost::optional<json::string> piece = source();
        std::string out;
        if (piece) {
            coder->decode(out, piece->data(), piece->size());
            return json::binary(std::move(out));
        }
        if (!coder->finish(out)) return boost::none;
        return json::binary(std::move(out));
    }
};

} // namespace

} // namespace detail

namespace {

// Counts elements taken straight from a stream's source, which may not exceed its announced size.
template <class State> void count_taken(State& s, std::size_t n) {
    APPLOG_ASSERT(!s.final_size || *s.final_size >= s.size_thus_far + n);
    s.size_thus_far += n;
}

} // namespace

array_puller::array_puller(json::array const& a) : array_puller(a, a.begin(), a.end()) {}

array_puller::array_puller(json::array const& a, json::array::const_iterator first,
                           json::array::const_iterator last)
    : basic_puller(static_cast<std::size_t>(last - first)) {
    set_handler_obj(new const_array(a, first, last), true);
}

void array_puller::push_back(json::value const& v) {
    basic_puller::push_back(value_puller(v));
}

array_puller::const_array* array_puller::direct_source() const noexcept {
    if (!state->buffer.empty() || !state->handler) return nullptr;
    // The exact type, compared directly: cheaper than a cast, and a source derived from it is
    // not the plain walk over a value.
    handler_base* h = state->handler.get();
    return typeid(*h) == typeid(const_array) ? static_cast<const_array*>(h) : nullptr;
}

json::value const* array_puller::take_direct() {
    const_array* src = direct_source();
    APPLOG_ASSERT(src);
    json::value const* v = src->take();
    if (v) count_taken(*state, 1);
    return v;
}

void array_puller::take_all_direct() {
    const_array* src = direct_source();
    APPLOG_ASSERT(src);
    count_taken(*state, src->take_all());
}

boost::optional<value_puller> array_puller::const_array::operator()() {
    if (m_pos == m_end) return boost::none;
    return value_puller(*m_pos++);
}

object_puller::object_puller(json::object const& o) : basic_puller(o.size()) {
    set_handler_obj(new const_object(o), true);
}

void object_puller::push_back(json::string const& key, value_puller const& v) {
    basic_puller::push_back(member_puller(key, v));
}

object_puller::const_object* object_puller::direct_source() const noexcept {
    if (!state->buffer.empty() || !state->handler) return nullptr;
    // The exact type, compared directly: cheaper than a cast, and a source derived from it is
    // not the plain walk over a value.
    handler_base* h = state->handler.get();
    return typeid(*h) == typeid(const_object) ? static_cast<const_object*>(h) : nullptr;
}

json::object::value_type const* object_puller::take_direct() {
    const_object* src = direct_source();
    APPLOG_ASSERT(src);
    json::object::value_type const* m = src->take();
    if (m) count_taken(*state, 1);
    return m;
}

void object_puller::take_all_direct() {
    const_object* src = direct_source();
    APPLOG_ASSERT(src);
    count_taken(*state, src->take_all());
}

boost::optional<member_puller> object_puller::const_object::operator()() {
    if (m_pos == m_end) return boost::none;
    member_puller m(m_pos->first, value_puller(m_pos->second));
    ++m_pos;
    return m;
}

value_puller::value_puller(json::value const& v) {
    detail::emplace_value(v_, v);
}

bool value_puller::is_final() const {
    return detail::stream_done(v_, [](auto const& p) { return p.is_final(); });
}

namespace {

// Whether every object in the value keeps the key type's own order, which the objects that a stream's
// whole value is rebuilt into get.
bool default_ordered(json::value const& v) {
    if (auto a = v.get_if<json::array>()) {
        for (auto const& e : *a)
            if (!default_ordered(e)) return false;
    } else if (auto o = v.get_if<json::object>()) {
        if (!o->key_comp().is_default()) return false;
        for (auto const& m : *o)
            if (!default_ordered(m.second)) return false;
    }
    return true;
}

// The whole container that the stream walks when nothing has been taken from it yet; null otherwise.
boost::optional<json::value> untouched_container(array_puller const& p) {
    auto const* src = p.direct_source();
    if (!src || src->position() != src->array().begin() || src->end() != src->array().end()) return boost::none;
    return json::value(src->array());
}

boost::optional<json::value> untouched_container(object_puller const& p) {
    auto const* src = p.direct_source();
    if (!src || src->position() != std::as_const(src->object()).begin()) return boost::none;
    return json::value(src->object());
}

} // namespace

json::value value_puller::to_value() const {
    // A stream over a whole existing container gives the container back (its elements shared) instead
    // of a copy rebuilt element by element, when the copy would be equal to it: a reply handed over as
    // a stream at a call boundary and read back whole costs no rebuilding.
    boost::optional<json::value> whole;
    if (auto a = std::get_if<array_puller>(&v_))
        whole = untouched_container(*a);
    else if (auto o = std::get_if<object_puller>(&v_))
        whole = untouched_container(*o);
    if (whole && default_ordered(*whole)) return std::move(*whole);
    // The handles share the stream; final_value reads without taking pieces.
    return detail::value_of(v_,
                            [](auto const& p) { return std::remove_cvref_t<decltype(p)>(p).final_value(); });
}

double value_puller::get_real() const {
    if (auto i = std::get_if<long long>(&v_)) return static_cast<double>(*i);
    return get<double>();
}

array_puller value_puller::get_array_puller() const {
    return get<array_puller>();
}

object_puller value_puller::get_object_puller() const {
    return get<object_puller>();
}

binary_puller value_puller::get_binary_puller(text_conversion conversion) const {
    return detail::converted_stream<binary_puller, string_puller>(
        v_, conversion,
        [](string_puller const& s) {
            binary_puller r;
            r.set_handler(detail::cast_to_binary{s});
            return r;
        },
        [](string_puller const& s) {
            binary_puller r;
            r.set_handler(detail::base64_pull_decoder{s});
            return r;
        });
}

string_puller value_puller::get_string_puller(text_conversion conversion) const {
    return detail::converted_stream<string_puller, binary_puller>(
        v_, conversion,
        [](binary_puller const& b) {
            string_puller r;
            r.set_handler(detail::cast_to_string{b});
            return r;
        },
        [](binary_puller const& b) {
            string_puller r;
            r.set_handler(detail::base64_pull_encoder{b});
            return r;
        });
}

} // namespace json
