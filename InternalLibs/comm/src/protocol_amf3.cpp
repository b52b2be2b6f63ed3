#include "comm/protocol_amf3.hpp"

#include "comm/connection.hpp"
#include "comm/rpc_keys.hpp"
#include "rpc_codec.hpp"
#include "json/amf3.hpp"
#include "json/decoder_input.hpp"

#include <cstddef>
#include <stdexcept>

namespace comm {

namespace {

constexpr unsigned char amf3_object_marker = 0x0a;

} // namespace

protocol_amf3::protocol_amf3(strand_ptr strand, boost::shared_ptr<message_processor> const& processor,
                             boost::shared_ptr<connection> const& conn)
    : protocol_rpc(std::move(strand), processor, conn) {}

protocol_amf3::~protocol_amf3() {
    drop_decoder();
}

void protocol_amf3::process_some(std::string& data) {
    // A message (an object) that lies complete in the read is decoded whole and read at once; one that
    // goes on in a later read is decoded as it arrives. Both read it with the same reader, tables and
    // bounds, so they fail alike, and the streaming decoder would have handed a message that its chunk
    // holds whole on only complete.
    auto whole = [this](json::decoder_input_type& in) {
        char const* const begin = in.data->data() + (in.pos - in.data->cbegin());
        std::size_t const size = static_cast<std::size_t>(in.data->cend() - in.pos);
        if (static_cast<unsigned char>(*begin) != amf3_object_marker) return false;
        json::value message;
        std::size_t used = 0;
        if (!json::decode_amf3_front(begin, size, !optimize_decode(), message, used)) return false;
        in.pos += static_cast<std::ptrdiff_t>(used);
        // The object marker also starts the stream extension's strings, byte arrays and arrays.
        if (!message.is_type<json::object>()) throw std::logic_error("object expected");
        handle_whole(message.get<json::object>());
        return true;
    };
    add_message_count(decode_messages(
        data, nullptr,
        [this]() -> message_decoder {
            return json::push_decode_amf3(message_handler{shared_from_this()}, !optimize_decode());
        },
        whole));
}

bool protocol_amf3::write_message(json::value_puller const& message, write_options options) {
    auto c = get_connection();
    if (!c) return false;
    auto const sizes = detail::sizes_for(*c);
    json::binary_puller bytes = json::pull_encode_amf3(message, {.buffer_size = sizes.encoder_buffer,
                                                                 .copy_threshold = sizes.copy_threshold,
                                                                 .chunk = chunk_encode()});
    stdx::binary header = options.with_ping ? stdx::binary(ping_message(true)) : stdx::binary();
    bool const queued = after_gathered([&] {
        return detail::queue_pulled(*c, bytes, sizes, std::move(header), stdx::binary(), options.with_ping,
                                    detail::close_on_failure(c));
    });
    if (queued && options.is_reply) set_replied();
    return queued;
}

bool protocol_amf3::push_message(json::value_pusher const& message, bool is_reply) {
    auto c = get_connection();
    if (!c) return false;
    auto const sizes = detail::sizes_for(*c);
    auto buf = boost::make_shared<pushpull_buffer>(sizes.delivery_threshold, stdx::binary(),
                                                   detail::close_on_failure(c));
    json::push_encode_amf3(detail::pushed_bytes(buf), message,
                           stream_extension() ? json::amf3_stream_extend : json::amf3_stream_collect,
                           {.buffer_size = sizes.encoder_buffer,
                            .copy_threshold = sizes.copy_threshold,
                            .chunk = chunk_encode()});
    bool const queued =
        after_gathered([&] { return c->queue_write(writer([buf](write_sink k) { buf->pull(k); }), false); });
    if (queued && is_reply) set_replied();
    return queued;
}

// The members are written in the order given, as JSON's whole writer and the streaming path write
// them.
bool protocol_amf3::encode_whole(std::string& out, std::initializer_list<whole_member> members) const {
    if (chunk_encode()) return false;
    json::encode_amf3_object(out, members);
    return true;
}

json::string protocol_amf3::ping_message(bool request) const {
    static json::string const ping_request(std::string("\x0A\x0B\x01\x01", 4));
    static json::string const ping_reply(std::string("\x01", 1));
    return request ? ping_request : ping_reply;
}

namespace {

bool flag(json::object const& o, json::string const& key) {
    auto it = o.find(key);
    return it != o.end() && it->second.is_type<bool>() && it->second.get<bool>();
}

} // namespace

void protocol_amf3::set_amf3_options(json::object const& params, bool with_chunk) {
    if (with_chunk) m_chunk_encode = flag(params, keys::amf3_chunk_encode());
    m_optimize_decode = flag(params, keys::amf3_optimize_decode());
    m_stream_extension = flag(params, keys::amf3_stream_extension());
}

void protocol_amf3::add_amf3_options(json::object& params) const {
    params[keys::amf3_optimize_decode()] = json::value(true);
    params[keys::amf3_stream_extension()] = json::value(true);
}

} // namespace comm
