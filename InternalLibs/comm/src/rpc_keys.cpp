/*
 * Supplies the shared JSON key strings and two key orderings. Each key string is built once, at
 * its first use, and then handed out by reference. The message ordering compares a small rank
 * first and the bytes only within a rank, so type leads, then id, the short scalars and the
 * payloads, and unknown keys come last. The HTTP ordering is plain byte order except that Content
 * goes behind everything else.
 */
#include "comm/rpc_keys.hpp"

#include <algorithm>
#include <cstring>

namespace comm {

namespace keys {
// The accessor's name is also the exact text of the key, case included, so renaming an accessor
// changes the key itself.
#define COMM_KEY(NAME)                                                                                       \
    json::string const& NAME() {                                                                             \
        static json::string const k(#NAME);                                                                  \
        return k;                                                                                            \
    }
COMM_KEY(amf3_chunk_encode)
COMM_KEY(amf3_optimize_decode)
COMM_KEY(amf3_stream_extension)
COMM_KEY(args)
COMM_KEY(code)
COMM_KEY(Content)
COMM_KEY(data)
COMM_KEY(enc)
COMM_KEY(error)
COMM_KEY(id)
COMM_KEY(idString)
COMM_KEY(key)
COMM_KEY(kind)
COMM_KEY(maxMessageSize)
COMM_KEY(maxMessageType)
COMM_KEY(method)
COMM_KEY(protocolVersion)
COMM_KEY(type)
#undef COMM_KEY
} // namespace keys

namespace {

enum class message_rank : int { type = 0, id = 1, scalar = 2, payload = 3, other = 4 };

bool is(json::string const& k, char const* text) {
    std::size_t const n = std::strlen(text);
    return k.size() == n && std::memcmp(k.data(), text, n) == 0;
}

// The length picks the candidates, so few keys need more than a couple of comparisons. "name" has
// four bytes, matches none of its case, leaves the switch and ranks as other.
message_rank rank_of(json::string const& k) {
    switch (k.size()) {
    case 2:
        if (is(k, "id")) return message_rank::id;
        break;
    case 3:
        if (is(k, "key")) return message_rank::scalar;
        if (is(k, "enc")) return message_rank::payload;
        break;
    case 4:
        if (is(k, "type")) return message_rank::type;
        if (is(k, "code") || is(k, "kind")) return message_rank::scalar;
        if (is(k, "args") || is(k, "data")) return message_rank::payload;
        break;
    case 5:
        if (is(k, "error")) return message_rank::payload;
        break;
    case 6:
        if (is(k, "method")) return message_rank::scalar;
        break;
    default:
        break;
    }
    return message_rank::other;
}

// Compares unsigned bytes, independent of the locale; on a common prefix the shorter key goes
// first, so "id" precedes "idString". With an empty key memcmp is skipped and the sizes decide.
bool bytes_less(json::string const& a, json::string const& b) noexcept {
    std::size_t const n = std::min(a.size(), b.size());
    int const c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c < 0;
    return a.size() < b.size();
}

} // namespace

bool message_ordering_type::operator()(json::string const& a, json::string const& b) const noexcept {
    auto const ra = rank_of(a), rb = rank_of(b);
    if (ra != rb) return ra < rb;
    return bytes_less(a, b);
}

// "type" sorts before "Content" here, although 'C' is the smaller byte.
bool http_ordering_type::operator()(json::string const& a, json::string const& b) const noexcept {
    int const ra = is(a, "Content") ? 1 : 0, rb = is(b, "Content") ? 1 : 0;
    if (ra != rb) return ra < rb;
    return bytes_less(a, b);
}

json::key_ordering const& message_ordering() {
    static json::key_ordering const k{message_ordering_type()};
    return k;
}

json::key_ordering const& http_ordering() {
    static json::key_ordering const k{http_ordering_type()};
    return k;
}

} // namespace comm
