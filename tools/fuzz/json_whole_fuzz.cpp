// The whole-text JSON decoder on any bytes: it refuses cleanly or gives a value whose text reads back
// to the same text once the first round has settled integers and reals.

#include <cstddef>
#include <cstdint>

#include "fuzz_common.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    char const* const p = reinterpret_cast<char const*>(data);
    fuzz::outcome const o = fuzz::run([&] { return json::decode_json(p, size); });
    if (!o.value) return 0;
    std::string const once = json::encode_json(*o.value).str();
    fuzz::outcome const again = fuzz::run([&] { return json::decode_json(once.data(), once.size()); });
    if (!again.value) fuzz::fault("the decoder refuses the writer's text");
    std::string const twice = json::encode_json(*again.value).str();
    fuzz::outcome const third = fuzz::run([&] { return json::decode_json(twice.data(), twice.size()); });
    if (!third.value || json::encode_json(*third.value).str() != twice)
        fuzz::fault("the text does not settle");
    return 0;
}
