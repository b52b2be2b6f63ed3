// The AMF3 front reader on any bytes (the first byte's low bit chooses whether objects are kept): it
// refuses cleanly, finds the value incomplete, or gives a value and its length; the streaming decoder
// given the same bytes as one chunk refuses with the same text, waits for more, or stops at the same
// place with the same value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    return 0;
}

namespace {

// What one reading of the bytes gave.
struct front_outcome {
    fuzz::outcome o;
    bool incomplete = false;
    std::size_t used = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    bool const store = data[0] & 1;
    std::string const body(reinterpret_cast<char const*>(data + 1), size - 1);

    front_outcome front;
    front.o = fuzz::run([&]() -> json::value {
        json::value v;
        if (!json::decode_amf3_front(body.data(), body.size(), store, v, front.used)) front.incomplete = true;
        return v;
    });

    front_outcome stream;
    stream.o = fuzz::run([&]() -> json::value {
        std::optional<json::value_pusher> got;
        json::push_input_fn fn = json::push_decode_amf3([&](json::value_pusher const& v) { got = v; }, store);
        std::string chunk = body;
        json::decoder_input_type in(chunk);
        fn(in);
        if (!in.data) {
            stream.incomplete = true;
            return json::value();
        }
        stream.used = static_cast<std::size_t>(in.pos - chunk.cbegin());
        if (!got) fuzz::fault("the decoder completed without handing on a value");
        return got->to_value();
    });

    if (front.o.error != stream.o.error) fuzz::fault("the front reader and the decoder refuse differently");
    if (!front.o.value) return 0;
    if (front.incomplete != stream.incomplete) fuzz::fault("one finds the value incomplete, the other not");
    if (front.incomplete) return 0;
    if (front.used != stream.used) fuzz::fault("the value ends at another place");
    if (fuzz::form(*front.o.value) != fuzz::form(*stream.o.value)) fuzz::fault("the values differ");
    return 0;
}
