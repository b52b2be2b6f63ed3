// The streaming AMF3 decoder fed in chunks whose sizes the input chooses: it refuses exactly what the
// whole-buffer decoder refuses and otherwise gives the same value.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    fuzz::chunking const c = fuzz::split(data, size);
    if (c.sizes.empty()) return 0;
    fuzz::outcome const whole = fuzz::run([&] { return json::decode_amf3(json::binary(c.body)); });
    fuzz::outcome const chunked = fuzz::run([&] {
        std::optional<json::value_pusher> got;
        json::push_input_fn fn = json::push_decode_amf3([&](json::value_pusher const& v) { got = v; }, true);
        return fuzz::decode_chunks(fn, got, c);
    });
    fuzz::same(whole, chunked, "chunked and whole decodes differ");
    return 0;
}
