#include "comm/protocol_json.hpp"

#include "comm/connection.hpp"
#include "rpc_codec.hpp"
#include "json/decoder_input.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "json/json_encoder.hpp"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace comm {

namespace {

// White space of the C locale; bytes from 0x80 are not white space.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where the object that begins at p ends (just after its closing brace), by the decoder's own rules for
// what a text holds: quoted strings in which a backslash takes the next byte (after "\u", the four
// after it too), and nesting by braces and brackets. Null when it does not end before e. A brace,
// bracket or quote inside an unquoted token would mislead this count, but the decoder refuses such a
// token, so the end found here is used only for texts that decode whole up to it.
char const* object_end(char const* p, char const* e) {
    int depth = 0;
    while (p != e) {
        char const c = *p++;
        if (c == '"') {
            for (;;) {
                while (p != e && *p != '"' && *p != '\\')
                    ++p;
                if (p == e) return nullptr;
                if (*p++ == '"') break;
                if (p == e) return nullptr;
                std::size_t const escape = *p == 'u' ? 5 : 1;
                if (static_cast<std::size_t>(e - p) < escape) return nullptr;
                p += escape;
            }
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return p;
        }
    }
    return nullptr;
}

// A key of letters, digits and underscores, written between quotes as it stands (the message keys).
bool plain_name(json::string const& k) {
    for (char const c : k.str())
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

} // namespace

protocol_json::protocol_json(strand_ptr strand, boost::shared_ptr<message_processor> const& processor,
                             boost::shared_ptr<connection> const& conn)
    : protocol_rpc(std::move(strand), processor, conn) {}

protocol_json::~protocol_json() {
    drop_decoder();
}

void protocol_json::process_some(std::string& data) {
    auto skip_blanks = [](json::decoder_input_type& in) {
        char const* const begin = in.data->data() + (in.pos - in.data->cbegin());
        char const* const end = in.data->data() + in.data->size();
        char const* p = begin;
        // Long runs of spaces (a peer may send any amount between messages) go by whole blocks.
        static std::string const spaces(64, ' ');
        auto const block = static_cast<std::ptrdiff_t>(spaces.size());
        while (end - p >= block && std::memcmp(p, spaces.data(), spaces.size()) == 0)
            p += block;
        while (p != end && is_blank(*p))
            ++p;
        in.pos += p - begin;
    };
    // A message that lies complete in the read is decoded whole by the value decoder and read at once;
    // one that goes on in a later read is decoded as it arrives. The value decoder fails a text exactly
    // where the streaming one would, and this one would have handed nothing on before that point.
    auto whole = [this](json::decoder_input_type& in) {
        char const* const begin = in.data->data() + (in.pos - in.data->cbegin());
        char const* const end = in.data->data() + in.data->size();
        if (*begin != '{') return false;
        char const* const last = object_end(begin, end);
        if (!last) return false;
        json::value const message = json::decode_json(begin, static_cast<std::size_t>(last - begin));
        in.pos += last - begin;
        handle_whole(message.get<json::object>());
        return true;
    };
    add_message_count(decode_messages(
        data, skip_blanks,
        [this]() -> message_decoder { return json::push_decode_json(message_handler{shared_from_this()}); },
        whole));
}

bool protocol_json::write_message(json::value_puller const& message, write_options options) {
    auto c = get_connection();
    if (!c) return false;
    auto const sizes = detail::sizes_for(*c);
    json::string_puller text = json::pull_encode_json(
        message, {.buffer_size = sizes.encoder_buffer, .copy_threshold = sizes.copy_threshold});
    json::binary_puller bytes = json::value_puller(text).get_binary_puller(json::text_conversion::raw);
    stdx::binary header = options.with_ping ? stdx::binary(ping_message(true)) : stdx::binary();
    bool const queued = after_gathered([&] {
        return detail::queue_pulled(*c, bytes, sizes, std::move(header), stdx::binary(std::string("\n")),
                                    options.with_ping, detail::close_on_failure(c));
    });
    if (queued && options.is_reply) set_replied();
    return queued;
}

bool protocol_json::push_message(json::value_pusher const& message, bool is_reply) {
    auto c = get_connection();
    if (!c) return false;
    auto const sizes = detail::sizes_for(*c);
    auto buf = boost::make_shared<pushpull_buffer>(sizes.delivery_threshold, stdx::binary(std::string("\n")),
                                                   detail::close_on_failure(c));
    json::string_pusher text =
        json::value_pusher(detail::pushed_bytes(buf)).get_string_pusher(json::text_conversion::raw);
    json::push_encode_json(text, message,
                           {.buffer_size = sizes.encoder_buffer, .copy_threshold = sizes.copy_threshold});
    bool const queued =
        after_gathered([&] { return c->queue_write(writer([buf](write_sink k) { buf->pull(k); }), false); });
    if (queued && is_reply) set_replied();
    return queued;
}

bool protocol_json::encode_whole(std::string& out, std::initializer_list<whole_member> members) const {
    out += '{';
    bool first = true;
    for (auto const& m : members) {
        if (!first) out += ',';
        first = false;
        if (plain_name(m.key)) {
            out += '"';
            out.append(m.key.data(), m.key.size());
            out += "\":";
        } else {
            json::encode_as_streamed(out, json::value(m.key));
            out += ':';
        }
        // The bytes of the streaming encoder that writes the same message otherwise.
        if (m.value.is_type<long long>())
            json::encode(out, m.value.get<long long>());
        else
            json::encode_as_streamed(out, m.value);
    }
    out += "}\n";
    return true;
}

json::string protocol_json::ping_message(bool request) const {
    static json::string const ping_request("{}\n");
    static json::string const ping_reply("\n");
    return request ? ping_request : ping_reply;
}

} // namespace comm
