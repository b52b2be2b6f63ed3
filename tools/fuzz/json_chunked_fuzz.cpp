// The streaming JSON decoder fed in chunks whose sizes the input chooses: it refuses exactly what the
// whole-text decoder refuses and otherwise gives the same value.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_common.hpp"
#include "json/json_decoder.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    fuzz::chunking const c = fuzz::split(data, size);
    if (c.sizes.empty()) return 0;
    fuzz::outcome const whole = fuzz::run([&] { return json::decode_json(c.body.data(), c.body.size()); });
    fuzz::outcome const chunked = fuzz::run([&] {
        std::optional<json::value_pusher> got;
        json::push_input_fn fn = json::push_decode_json([&](json::value_pusher const& v) { got = v; });
        return fuzz::decode_chunks(fn, got, c);
    });
    fuzz::same(whole, chunked, "chunked and whole decodes differ");
    return 0;
}
