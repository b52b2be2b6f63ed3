#pragma once
// What the JSON and AMF3 protocols do alike: sizes by peer, the writers of pulled and pushed messages
// and the cut-message hand-off to the connection.

#include "comm/buffer.hpp"
#include "comm/connection.hpp"

#include "json/puller.hpp"
#include "json/pusher.hpp"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <string>

namespace comm::detail {

struct codec_sizes {
    std::uint32_t encoder_buffer;
    std::uint32_t copy_threshold;
    std::size_t delivery_threshold;
};

// Loopback peers get four times larger buffers.
inline codec_sizes sizes_for(connection& c) {
    if (c.is_local()) return {16384, 1024, 8192};
    return {4096, 1024, 2048};
}

// A cut message closes its connection once the bytes already handed out are written.
inline failure_handler close_on_failure(boost::shared_ptr<connection> const& c) {
    boost::weak_ptr<connection> weak = c;
    return [weak] {
        if (auto conn = weak.lock()) conn->abort_after_cut_message();
    };
}

inline bool queue_pulled(connection& c, json::binary_puller bytes, codec_sizes const& sizes,
                         stdx::binary header, stdx::binary trailer, bool with_ping,
                         failure_handler on_failure) {
    auto buf = boost::make_shared<pull_buffer>(
        [bytes]() mutable -> boost::optional<stdx::binary> { return bytes(); }, sizes.delivery_threshold,
        std::move(header), std::move(trailer), std::move(on_failure));
    return c.queue_write(writer([buf](write_sink k) { buf->pull(k); }), with_ping);
}

// The producer side of a pushed message: the buffer hears of the producer's end, or of its going away
// before the end.
struct producer_guard {
    boost::shared_ptr<pushpull_buffer> buf;
    bool ended = false;
    ~producer_guard() {
        if (!ended) buf->producer_lost();
    }
};

inline json::binary_pusher pushed_bytes(boost::shared_ptr<pushpull_buffer> const& buf) {
    json::binary_pusher out;
    auto guard = boost::make_shared<producer_guard>();
    guard->buf = buf;
    out.set_value_handler([guard](boost::optional<stdx::binary> const& chunk) {
        if (!chunk) guard->ended = true;
        guard->buf->push_binary(chunk);
    });
    return out;
}

} // namespace comm::detail
