// Value pushers: assembly of streamed values, conversion of complete values into pushers, and the
// converting views with their streaming base64 coders.

#include "json/pusher.hpp"

#include <boost/variant/get.hpp>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "applog/logger.hpp"
#include "base64_stream.hpp"
#include "pusher_impl.hpp"
#include "stream_variant.hpp"
#include "json/base64.hpp"
#include "json/errors.hpp"

namespace json {

namespace detail {

// These four instantiations emit the non-template members of the pushers. The ops classes may be
// defined further down in this file, because what they need is declared in pusher_impl.hpp.
template class basic_pusher<json::string, json::string, string_pusher_ops>;
template class basic_pusher<json::binary, json::binary, binary_pusher_ops>;
template class basic_pusher<value_pusher, json::array, array_pusher_ops>;
template class basic_pusher<member_pusher, json::object, object_pusher_ops>;
// Instantiating a class does not instantiate its member templates, so each argument type of
// push_complete and push_complete_run is named here. A call with another type compiles against the
// declaration alone but fails to link until a line is added for it.
template void basic_pusher<value_pusher, json::array, array_pusher_ops>::push_complete(json::value const&,
                                                                                       text_order*);
template void basic_pusher<value_pusher, json::array, array_pusher_ops>::push_complete(json::value&&,
                                                                                       text_order*);
template void basic_pusher<member_pusher, json::object, object_pusher_ops>::push_complete(
    std::pair<json::string, json::value>&&, text_order*);
template void
basic_pusher<value_pusher, json::array, array_pusher_ops>::push_complete_run(std::vector<json::value>&&,
                                                                             std::vector<text_order>&&);
template void basic_pusher<member_pusher, json::object, object_pusher_ops>::push_complete_run(
    std::vector<std::pair<json::string, json::value>>&&, std::vector<text_order>&&);

void throw_stream_bad_get() {
    throw boost::bad_get();
}

void pusher_log(applog::log_level level, std::string const& text) {
    APPLOG(level) << text;
}

// The cast goes sideways from std::exception to boost::exception and gives null for an exception
// that does not derive from both; such an exception falls through to what().
std::string exception_text(std::exception const& e) {
    if (auto b = dynamic_cast<boost::exception const*>(&e)) return boost::diagnostic_information(*b);
    return e.what();
}

namespace {

// No pieces give a default FINAL and a single piece is returned as a copy, so only two or more
// pass through the joining buffer. The pieces "ab", "c" and "def" reserve 6 bytes and are appended
// in queue order.
template <class FINAL, class It> FINAL join_pieces(It first, It last) {
    if (first == last) return FINAL();
    It second = first;
    ++second;
    if (second == last) return *first;
    // The sizes are summed first so that the buffer is allocated once, however many pieces follow.
    std::size_t total = 0;
    for (It i = first; i != last; ++i)
        total += i->size();
    std::string buf;
    buf.reserve(total);
    for (It i = first; i != last; ++i)
        buf.append(reinterpret_cast<char const*>(i->data()), i->size());
    APPLOG_ASSERT(buf.size() == total);
    return FINAL(std::move(buf));
}

} // namespace

// The key ordering plays no part for text or bytes; the parameter is there so that assemble() can
// call every kind of ops the same way.
template <class V>
V bytes_pusher_ops<V>::final_value(typename piece_queue<V>::iterator first,
                                   typename piece_queue<V>::iterator last, json::key_ordering const&) {
    return join_pieces<V>(first, last);
}

// Returns a reference, so an empty buffer needs an object that outlives the call: the static one
// serves every stream of this type that was closed without content.
template <class V> V const& bytes_pusher_ops<V>::final_const(const_buffer_type const& buf) {
    APPLOG_ASSERT(buf.size() <= 1);
    static V const empty;
    return buf.empty() ? empty : buf.front();
}

template struct bytes_pusher_ops<json::string>;
template struct bytes_pusher_ops<json::binary>;

// Each piece must be complete by now, because to_value() on a child stream ends in final_value(),
// which asserts that the child is closed and not stalled.
json::array array_pusher_ops::final_value(piece_queue<value_pusher>::iterator first,
                                          piece_queue<value_pusher>::iterator last,
                                          json::key_ordering const&) {
    std::vector<json::value> v;
    v.reserve(static_cast<std::size_t>(last - first));
    for (; first != last; ++first)
        v.push_back(first->to_value());
    return json::array(std::move(v));
}

// Takes over the storage of the compact vector and appends the pieces behind it. This order is
// right only when no piece precedes a compact element; assemble() merges interleaved stores before
// it calls here.
json::array array_pusher_ops::final_value(compact_type&& compact, piece_queue<value_pusher>::iterator first,
                                          piece_queue<value_pusher>::iterator last,
                                          json::key_ordering const&) {
    std::vector<json::value> v = std::move(compact);
    v.reserve(v.size() + static_cast<std::size_t>(last - first));
    for (; first != last; ++first)
        v.push_back(first->to_value());
    return json::array(std::move(v));
}

// Compact members go in before the pieces, and insert_or_assign lets a later member replace an
// earlier one. With compact members a=1, b=2 and a piece a=3, the object ends as a=3, b=2. The
// capacity is therefore an upper bound, reached when no key repeats.
json::object object_pusher_ops::final_value(compact_type&& compact,
                                            piece_queue<member_pusher>::iterator first,
                                            piece_queue<member_pusher>::iterator last,
                                            json::key_ordering const& pred) {
    // Members usually arrive in key order or close to it: the end is tried first.
    json::object obj =
        json::object::with_capacity(pred, compact.size() + static_cast<std::size_t>(last - first));
    json::object::base_type& m = obj.base_map();
    for (auto& c : compact)
        m.insert_or_assign(m.end(), std::move(c.first), std::move(c.second));
    // The pairs have been moved from; they are dropped before the children are converted.
    compact.clear();
    for (; first != last; ++first)
        m.insert_or_assign(m.end(), first->first, first->second.to_value());
    return obj;
}

// A repeated key keeps the value of its last piece, as in the overload that also takes compact
// members.
json::object object_pusher_ops::final_value(piece_queue<member_pusher>::iterator first,
                                            piece_queue<member_pusher>::iterator last,
                                            json::key_ordering const& pred) {
    json::object obj = json::object::with_capacity(pred, static_cast<std::size_t>(last - first));
    json::object::base_type& m = obj.base_map();
    for (; first != last; ++first)
        m.insert_or_assign(first->first, first->second.to_value());
    return obj;
}

// Members come out in the iteration order of the assembled object, not in the order in which they
// were pushed.
std::vector<member_pusher> object_pusher_ops::unpack(const_buffer_type const& buf) {
    std::vector<member_pusher> r;
    r.reserve(buf.size());
    for (auto const& m : buf)
        r.emplace_back(m.first, value_pusher(m.second));
    return r;
}

// ---- coders of the converting views ----

namespace {

// Text pieces become byte pieces that share the text's storage.
struct push_to_binary {
    // An empty optional marks the end of the view and is passed on as the closing call, so closing
    // the view closes the target stream too.
    binary_pusher target;
    void operator()(boost::optional<json::string> const& piece) {
        if (piece)
            target(json::binary(*piece));
        else
            target();
    }
};

// Byte pieces are copied into text pieces of the same bytes.
struct push_to_string {
    string_pusher target;
    void operator()(boost::optional<json::binary> const& piece) {
        if (piece)
            target(json::string(piece->chars(), piece->size()));
        else
            target();
    }
};

// The coder is a member because base64 turns groups of three bytes into four characters, and a
// piece may end inside a group. Pieces of 4 and 2 bytes make 6 bytes and so 8 characters, which
// works only if the remainder of the first piece is carried to the second.
struct base64_push_encoder {
    string_pusher target;
    base64_stream_encoder coder;
    void operator()(boost::optional<json::binary> const& piece) {
        if (piece) {
            std::string out;
            coder.encode(out, piece->data(), piece->size());
            target(json::string(std::move(out)));
        } else {
            // At the end the coder gives up what it still holds. That text has to reach the target
            // before the closing call, since a closed stream accepts no more pieces.
            std::string out;
            coder.finish(out);
            if (!out.empty()) target(json::string(std::move(out)));
            target();
        }
    }
};

// The mirror of the encoder: characters may be split between pieces at any point, so the coder
// keeps its state from one call to the next.
struct base64_push_decoder {
    binary_pusher target;
    base64_stream_decoder coder;
    void operator()(boost::optional<json::string> const& piece) {
        if (piece) {
            std::string out;
            coder.decode(out, piece->data(), piece->size());
            target(json::binary(std::move(out)));
        } else {
            std::string out;
            // The result of finish() decides whether a last piece is pushed; the target is closed
            // in either case.
            bool const had_pending = coder.finish(out);
            if (had_pending) target(json::binary(std::move(out)));
            target();
        }
    }
};

} // namespace

} // namespace detail

// ---- value pusher ----

namespace detail {

// Rebuilds a complete value as a pusher that replays its parts in the order described by `order`.
// The children's orders are moved out, so *order is used up by the call. Without an order, or for
// a value that is neither array nor object, the value is wrapped as it is.
value_pusher ordered_pusher(json::value const& v, text_order* order) {
    if (!order) return value_pusher(v);
    if (v.kind() == kind::array) {
        json::array const& a = v.get<json::array>();
        array_pusher p;
        p.push_run(std::vector<json::value>(a.begin(), a.end()), std::move(order->children));
        // Closing here makes the returned pusher complete; the run consists of complete values, so
        // nothing can stall it.
        p();
        return p;
    }
    if (v.kind() == kind::object) {
        json::object const& o = v.get<json::object>();
        std::vector<std::pair<json::string, json::value>> members;
        members.reserve(o.size());
        // Empty ranks mean that the object's own iteration order is to be used.
        if (order->ranks.empty()) {
            for (auto const& m : o)
                members.emplace_back(m.first, m.second);
        } else {
            std::vector<json::object::const_iterator> by_key;
            by_key.reserve(o.size());
            for (auto i = o.begin(); i != o.end(); ++i)
                by_key.push_back(i);
            // Entry i of ranks is the position, in the object's iteration order, of the member to
            // replay as number i. For an object iterating a, b and ranks 1, 0 the members are
            // pushed as b, a. There must be one rank per member, and each must be below the member
            // count, since by_key[r] is not checked.
            APPLOG_ASSERT(order->ranks.size() == by_key.size());
            for (std::uint32_t r : order->ranks)
                members.emplace_back(by_key[r]->first, by_key[r]->second);
        }
        object_pusher p;
        // The children's indexes count positions in this run, so the members must already stand in
        // replay order when the two are handed over together.
        p.push_run(std::move(members), std::move(order->children));
        p();
        return p;
    }
    return value_pusher(v);
}

} // namespace detail

value_pusher::value_pusher(json::value const& v) {
    detail::emplace_value(v_, v);
}

bool value_pusher::is_complete() const {
    return detail::stream_done(v_, [](auto const& p) { return p.is_complete(); });
}

// The ordering applies to the outermost object only: object_pusher_ops::final_value converts the
// children with a plain to_value(). It also has no effect on an object that was assembled earlier,
// because the kept value is returned then.
json::value value_pusher::to_value(json::key_ordering const& pred) const {
    return detail::value_of(
        v_, [&](auto const& p) -> auto const& {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(p)>, object_pusher>)
                return p.final_value(pred);
            else
                return p.final_value();
        });
}

// When the held stream is a byte stream, the result is a view for writing: text pushed into it
// passes through its value handler into the byte stream, either as the same bytes or decoded from
// base64. Pushing "aGk=" and closing a base64 view leaves "hi" in the byte stream. The handler
// holds a pusher of the target, so the view keeps that stream alive.
string_pusher value_pusher::get_string_pusher(text_conversion conversion) const {
    return detail::converted_stream<string_pusher, binary_pusher>(
        v_, conversion,
        [](binary_pusher const& b) {
            string_pusher view;
            view.set_value_handler(detail::push_to_binary{b});
            return view;
        },
        [](binary_pusher const& b) {
            string_pusher view;
            // Each view starts with a coder of its own, so two views of one stream do not share a
            // half-read group.
            view.set_value_handler(detail::base64_push_decoder{b, {}});
            return view;
        });
}

// The opposite direction: bytes pushed into the view reach the held text stream, copied unchanged
// or encoded as base64.
binary_pusher value_pusher::get_binary_pusher(text_conversion conversion) const {
    return detail::converted_stream<binary_pusher, string_pusher>(
        v_, conversion,
        [](string_pusher const& s) {
            binary_pusher view;
            view.set_value_handler(detail::push_to_string{s});
            return view;
        },
        [](string_pusher const& s) {
            binary_pusher view;
            view.set_value_handler(detail::base64_push_encoder{s, {}});
            return view;
        });
}

array_pusher value_pusher::get_array_pusher() const {
    return get<array_pusher>();
}

object_pusher value_pusher::get_object_pusher() const {
    return get<object_pusher>();
}

// An integer is accepted as a real. Beyond 2 to the power of 53 the conversion may round:
// 9007199254740993 becomes 9007199254740992.
double value_pusher::get_real() const {
    if (auto i = std::get_if<long long>(&v_)) return static_cast<double>(*i);
    return get<double>();
}

} // namespace json
