// The push JSON encoder: handlers installed on the pushers of an arriving value write its text into a
// bounded buffer.

#include "json/json_encoder.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include "base64_stream.hpp"
#include "json_encode_text.hpp"
#include "push_buffer.hpp"
#include "json/encode.hpp"
#include "json/number.hpp"
// The stream machinery is visible only where the compiler inlines it; an unoptimised build calls the
// instances that pusher.cpp and puller.cpp make.
#ifdef __OPTIMIZE__
#include "puller_impl.hpp"
#endif

namespace json {

namespace {

using detail::escaped;
using detail::needs_escape;
using detail::piece_text;
using detail::prefetch;
using detail::prefetch_distance;
using detail::scalar_text;

using push_buffer = detail::basic_push_buffer<string_pusher>;
using json_buffer_ptr = std::shared_ptr<push_buffer>;

// Whether the value written is the whole text, whose end its writer also writes.
enum class value_place : bool { inside, whole_text };
// Declared ahead because push_array and push_object call it for their nested values, while it
// installs those same handlers; the recursion follows the nesting of the value.
void push_json_value(json_buffer_ptr const& buf, value_pusher const& v, value_place place);

// Formats the scalar into a stack array and appends as many characters as scalar_text reports.
// Null, booleans, integers and reals all come through here, so number_text_max has to cover the
// longest text of any of them.
template <class S> void push_scalar(push_buffer& buf, S const& s) {
    char text[number_text_max];
    buf.append(text, scalar_text(text, s));
}

// Appends a string piece or key as its text: unchanged when it needs no escape, else escaped whole;
// pushed on by itself at the copy threshold or more.
void append_text(push_buffer& buf, json::string const& piece) {
    if (!needs_escape(piece.data(), piece.size())) {
        buf.append_piece(piece, piece.data(), piece.size());
        return;
    }
    // The buffer is given the size of the escaped text, not of the piece, so a piece shorter than
    // the copy threshold can still reach it once escaped.
    json::string const text = escaped(piece);
    buf.append_piece(text, text.data(), text.size());
}

// Handles a string that arrives in pieces. push_json_value has already written the opening quote,
// so only the pieces and the closing quote are left. Each piece is escaped on its own, with no
// state carried between calls.
struct push_string {
    json_buffer_ptr buf;
    void operator()(boost::optional<json::string> const& piece) {
        if (!piece) {
            buf->append('"');
            return;
        }
        // An empty piece is not the end of the string; only an absent piece closes the quote.
        if (piece->empty()) return;
        append_text(*buf, *piece);
    }
};

// Base64 turns three bytes into four characters, so bytes that do not fill a group must wait for
// the next piece. Pieces of 2 and 4 bytes have to give the 8 characters of one 6-byte run; encoded
// separately, they would leave an incomplete group in the middle of the text.
struct push_binary {
    json_buffer_ptr buf;
    // Held through a shared pointer, so copies of the handler continue the same encoding state.
    std::shared_ptr<detail::base64_stream_encoder> m_pending =
        std::make_shared<detail::base64_stream_encoder>();
    void operator()(boost::optional<json::binary> const& piece) {
        std::string text;
        if (!piece) {
            // The leftover bytes must be written before the closing quote; text stays empty when
            // no group was left open.
            m_pending->finish(text);
            if (!text.empty()) buf->append(text.data(), text.size());
            buf->append('"');
            return;
        }
        m_pending->encode(text, piece->data(), piece->size());
        // A piece too short to complete a group yields no text yet.
        if (text.empty()) return;
        if (text.size() >= buf->copy_threshold()) {
            json::string t(std::move(text));
            buf->append_piece(t, t.data(), t.size());
        } else {
            buf->append(text.data(), text.size());
        }
    }
};

// Elements may arrive over several calls, so m_has_items has to outlive each one: ranges of 1, 2
// and then 3 give 1,2,3, where the comma before 3 comes from the flag set in the first call. An
// empty range means the end and writes the bracket that matches the one push_json_value wrote.
struct push_array {
    json_buffer_ptr buf;
    bool m_has_items = false;
    void operator()(stdx::forward_iterator<value_pusher> first, stdx::forward_iterator<value_pusher> last) {
        if (first == last) {
            buf->append(']');
            return;
        }
        for (; !(first == last); ++first) {
            if (m_has_items)
                buf->append(',');
            else
                m_has_items = true;
            // For an element still to come this only installs a handler, and the loop goes on. The
            // text is in order only if that element is complete before the next one is reached.
            push_json_value(buf, *first, value_place::inside);
        }
    }
};

struct push_object {
    json_buffer_ptr buf;
    bool m_has_items = false;
    void operator()(stdx::forward_iterator<member_pusher> first, stdx::forward_iterator<member_pusher> last) {
        if (first == last) {
            buf->append('}');
            return;
        }
        for (; !(first == last); ++first) {
            auto const& m = *first;
            if (m_has_items)
                buf->append(',');
            else
                m_has_items = true;
            // The key is escaped like any string piece; a second member a with value 1 comes out
            // as ,"a":1 including its separating comma.
            buf->append('"');
            append_text(*buf, m.first);
            buf->append("\":", 2);
            push_json_value(buf, m.second, value_place::inside);
        }
    }
};

// A value known whole is written straight from the value, with the same buffer operations that the
// handlers above make when the value is replayed to them, but without a pusher per nested value.
void write_json_value(push_buffer& buf, json::value const& v);

void write_json_string(push_buffer& buf, json::string const& s) {
    buf.append('"');
    if (!s.empty()) append_text(buf, s);
    buf.append('"');
}

void write_json_binary(push_buffer& buf, json::binary const& b) {
    buf.append('"');
    // A local encoder is enough, since the whole value is at hand and no later piece needs its
    // state.
    detail::base64_stream_encoder coder;
    std::string text;
    coder.encode(text, b.data(), b.size());
    if (!text.empty()) {
        if (text.size() >= buf.copy_threshold()) {
            json::string t(std::move(text));
            buf.append_piece(t, t.data(), t.size());
        } else {
            buf.append(text.data(), text.size());
        }
    }
    // The text may have been moved from above, so it is cleared to a known state before finish
    // appends the last group.
    text.clear();
    coder.finish(text);
    if (!text.empty()) buf.append(text.data(), text.size());
    buf.append('"');
}

void write_json_array(push_buffer& buf, json::array const& a) {
    buf.append('[');
    bool has_items = false;
    auto const end = a.end();
    for (auto i = a.begin(); i != end; ++i) {
        // The check keeps the lookahead inside the array: the last prefetch made is for the final
        // element.
        if (end - i > prefetch_distance) prefetch(i[prefetch_distance]);
        if (has_items)
            buf.append(',');
        else
            has_items = true;
        write_json_value(buf, *i);
    }
    buf.append(']');
}

void write_json_object(push_buffer& buf, json::object const& o) {
    buf.append('{');
    bool has_items = false;
    auto const end = o.end();
    for (auto i = o.begin(); i != end; ++i) {
        auto const& m = *i;
        // Looks just one member ahead, and the comparison with end prevents dereferencing past the
        // last member.
        if (auto next = std::next(i); next != end) prefetch(*next);
        if (has_items)
            buf.append(',');
        else
            has_items = true;
        buf.append('"');
        append_text(buf, m.first);
        buf.append("\":", 2);
        write_json_value(buf, m.second);
    }
    buf.append('}');
}

void write_json_value(push_buffer& buf, json::value const& v) {
    switch (v.kind()) {
    case kind::null:
        push_scalar(buf, boost::blank());
        break;
    case kind::boolean:
        push_scalar(buf, v.get<bool>());
        break;
    case kind::integer:
        push_scalar(buf, v.get<long long>());
        break;
    case kind::real:
        push_scalar(buf, v.get<double>());
        break;
    case kind::string:
        write_json_string(buf, v.get<json::string>());
        break;
    case kind::binary:
        write_json_binary(buf, v.get<json::binary>());
        break;
    case kind::array:
        write_json_array(buf, v.get<json::array>());
        break;
    case kind::object:
        write_json_object(buf, v.get<json::object>());
        break;
    }
}

// Writes the pusher's value when the pusher holds it whole and untouched; false otherwise.
template <class P, class W> bool write_json_whole(push_buffer& buf, P p, W write) {
    auto const* whole = p.whole_value();
    if (!whole) return false;
    auto const keep = *whole; // shares the storage; the pusher's copy goes once written
    write(buf, keep);
    // Consumed only after the write has returned; if the write throws, this step is not reached.
    p.consume_whole_value();
    return true;
}

struct json_finish_handler {
    json_buffer_ptr buf;
    template <class V> void operator()(V const&) { buf->finish(); }
};

// Installs the writer of one value on its pusher; scalars, and values whose pusher holds them whole,
// are written at once.
void push_json_value(json_buffer_ptr const& buf, value_pusher const& v, value_place place) {
    // Only the outermost value may finish the buffer; after a nested one, the enclosing brackets
    // are still to be written.
    bool const ends_text = place == value_place::whole_text;
    bool written = false;
    switch (v.kind()) {
    case kind::string:
        written = write_json_whole(*buf, v.get<string_pusher>(), write_json_string);
        break;
    case kind::binary:
        written = write_json_whole(*buf, v.get<binary_pusher>(), write_json_binary);
        break;
    case kind::array:
        written = write_json_whole(*buf, v.get<array_pusher>(), write_json_array);
        break;
    case kind::object:
        written = write_json_whole(*buf, v.get<object_pusher>(), write_json_object);
        break;
    case kind::null:
    case kind::boolean:
    case kind::integer:
    case kind::real:
        break;
    }
    if (!written) {
        switch (v.kind()) {
        case kind::null:
            push_scalar(*buf, boost::blank());
            break;
        case kind::boolean:
            push_scalar(*buf, v.get<bool>());
            break;
        case kind::integer:
            push_scalar(*buf, v.get<long long>());
            break;
        case kind::real:
            push_scalar(*buf, v.get<double>());
            break;
        case kind::string: {
            string_pusher p = v.get<string_pusher>();
            // The opening quote must precede the handler's installation, because a pusher that is
            // already complete delivers its pieces during it.
            buf->append('"');
            p.set_value_handler(push_string{buf});
            // Installed after the value handler, so that finish follows the closing quote.
            if (ends_text) p.set_final_handler(json_finish_handler{buf});
            return;
        }
        case kind::binary: {
            binary_pusher p = v.get<binary_pusher>();
            buf->append('"');
            p.set_value_handler(push_binary{buf});
            if (ends_text) p.set_final_handler(json_finish_handler{buf});
            return;
        }
        case kind::array: {
            array_pusher p = v.get<array_pusher>();
            buf->append('[');
            p.set_range_handler(push_array{buf});
            if (ends_text) p.set_final_handler(json_finish_handler{buf});
            return;
        }
        case kind::object: {
            object_pusher p = v.get<object_pusher>();
            buf->append('{');
            p.set_range_handler(push_object{buf});
            if (ends_text) p.set_final_handler(json_finish_handler{buf});
            return;
        }
        }
    }
    // Reached by scalars and values written whole. The cases that install handlers have returned,
    // leaving finish to the final handler once the pieces have arrived.
    if (ends_text) buf->finish();
}

} // namespace

void push_encode_json(string_pusher output, value_pusher const& input,
                      json_encoder_settings const& settings) {
    // Shared ownership lets the buffer outlive this call, which can return while handlers still
    // wait for input.
    auto buf =
        std::make_shared<push_buffer>(std::move(output), settings.buffer_size, settings.copy_threshold);
    push_json_value(buf, input, value_place::whole_text);
}

} // namespace json
