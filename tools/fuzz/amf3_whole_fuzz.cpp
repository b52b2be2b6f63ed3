// The whole-buffer AMF3 decoder on any bytes: it refuses cleanly or gives a value that the encoder
// writes as bytes which decode to the same value; the streaming decoder given the buffer as one chunk
// agrees with it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "applog/assert.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    json::binary const b(data, size);
    fuzz::outcome const o = fuzz::run([&] { return json::decode_amf3(b); });
    fuzz::chunking c;
    c.sizes.push_back(size ? size : 1);
    c.body = b.str();
    fuzz::outcome const one_chunk = fuzz::run([&] {
        std::optional<json::value_pusher> got;
        json::push_input_fn fn = json::push_decode_amf3([&](json::value_pusher const& v) { got = v; }, true);
        return fuzz::decode_chunks(fn, got, c);
    });
    fuzz::same(o, one_chunk, "the whole-buffer and the streaming decoder differ");
    if (!o.value) return 0;
    // Sealed traits may name a member with the empty string, which the encoder refuses to write.
    json::binary bytes;
    try {
        bytes = json::encode_amf3(*o.value);
    } catch (applog::assertion_failure const&) {
        return 0;
    }
    fuzz::outcome const again = fuzz::run([&] { return json::decode_amf3(bytes); });
    if (!again.value) fuzz::fault("the decoder refuses the encoder's bytes");
    if (fuzz::form(*again.value) != fuzz::form(*o.value)) fuzz::fault("the value changes on a round trip");
    return 0;
}
