// The streaming Base64 coders on text and bytes cut into pieces whose sizes the input chooses:
//   - decoding text in pieces gives what decoding it in one piece gives, or fails as that does;
//   - text of alphabet characters only, four to a group, decodes as the whole-value decoder decodes it;
//   - bytes encoded in pieces give the whole-value encoder's text, which decodes back to the bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base64_stream.hpp"
#include "fuzz_common.hpp"
#include "json/base64.hpp"

namespace {

std::optional<std::string> stream_decode(fuzz::chunking const& c) {
    json::detail::base64_stream_decoder d;
    std::string out;
    try {
        std::size_t at = 0, i = 0;
        while (at < c.body.size()) {
            std::size_t const n = std::min(c.sizes[i++ % c.sizes.size()], c.body.size() - at);
            d.decode(out, c.body.data() + at, n);
            at += n;
        }
        d.finish(out);
    } catch (json::invalid_base64 const&) {
        return std::nullopt;
    }
    return out;
}

bool alphabet_only(std::string const& s) {
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/'))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    fuzz::chunking const c = fuzz::split(data, size);
    if (c.sizes.empty()) return 0;

    fuzz::chunking one = c;
    one.sizes = {c.body.size() + 1};
    std::optional<std::string> const pieces = stream_decode(c), whole = stream_decode(one);
    if (pieces != whole) fuzz::fault("decoding in pieces differs from decoding at once");
    if (whole && c.body.size() % 4 == 0 && alphabet_only(c.body)) {
        json::binary const b = json::detail::base64_decode(c.body.data(), c.body.size());
        if (b.str() != *whole) fuzz::fault("the streaming and the whole-value decoder differ");
    }

    json::detail::base64_stream_encoder e;
    std::string text;
    std::size_t at = 0, i = 0;
    while (at < c.body.size()) {
        std::size_t const n = std::min(c.sizes[i++ % c.sizes.size()], c.body.size() - at);
        e.encode(text, c.body.data() + at, n);
        at += n;
    }
    e.finish(text);
    if (text != json::detail::base64_encode(json::binary(c.body)).str())
        fuzz::fault("encoding in pieces differs from the whole-value encoder");
    fuzz::chunking back;
    back.sizes = c.sizes;
    back.body = text;
    if (stream_decode(back) != c.body) fuzz::fault("encoded bytes do not decode back");
    return 0;
}
