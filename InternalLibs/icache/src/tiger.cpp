/*
 * Computes 24-byte digests of byte streams and writes them as text. A context goes through
 * tiger_init, any number of tiger_update calls and one tiger_final; update cuts the input into
 * 64-byte blocks and keeps the remainder in the context's buffer. Each block passes through
 * compress_bytes into compress, which mixes it into the three state words by way of the S-boxes.
 * Those tables are themselves built with compress, so a change to the rounds changes the tables
 * too.
 */
#include "icache/tiger.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace {

using word = std::uint64_t;
using sbox_table = std::array<word, 1024>;

constexpr word start_a = 0x0123456789ABCDEFull;
constexpr word start_b = 0xFEDCBA9876543210ull;
constexpr word start_c = 0xF096A5B4C3B2E187ull;
constexpr word schedule_first = 0xA5A5A5A5A5A5A5A5ull;
constexpr word schedule_last = 0x0123456789ABCDEFull;
constexpr std::size_t block_size = 64;
// The last 8 bytes of the final block, 56 to 63, hold the message length in bits.
constexpr std::size_t length_position = 56;
constexpr unsigned char pad_byte = 0x01;

constexpr unsigned byte_of(word w, unsigned n) {
    return static_cast<unsigned>((w >> (8 * n)) & 0xFF);
}

// One round: c takes the message word, a and b take the S-box values of c's bytes.
constexpr void round(sbox_table const& t, word& a, word& b, word& c, word x, word mul) {
    c ^= x;
    // The four boxes lie end to end, box k starting at entry 256 * k. Even bytes of c go through
    // boxes 0 to 3, odd bytes through boxes 3 down to 0.
    a -= t[byte_of(c, 0)] ^ t[256 + byte_of(c, 2)] ^ t[512 + byte_of(c, 4)] ^ t[768 + byte_of(c, 6)];
    b += t[768 + byte_of(c, 1)] ^ t[512 + byte_of(c, 3)] ^ t[256 + byte_of(c, 5)] ^ t[byte_of(c, 7)];
    b *= mul;
}

// The roles of the three words rotate from round to round instead of their values being moved.
// Eight rounds end out of step with three words, so compress starts the next passes with (c, a, b)
// and (b, c, a) to continue the same rotation.
constexpr void pass(sbox_table const& t, word& a, word& b, word& c, word const (&x)[8], word mul) {
    round(t, a, b, c, x[0], mul);
    round(t, b, c, a, x[1], mul);
    round(t, c, a, b, x[2], mul);
    round(t, a, b, c, x[3], mul);
    round(t, b, c, a, x[4], mul);
    round(t, c, a, b, x[5], mul);
    round(t, a, b, c, x[6], mul);
    round(t, b, c, a, x[7], mul);
}

// Works in place: each step reads words that earlier steps have already changed, so the order of
// the lines is part of the result.
constexpr void key_schedule(word (&x)[8]) {
    x[0] -= x[7] ^ schedule_first;
    x[1] ^= x[0];
    x[2] += x[1];
    x[3] -= x[2] ^ (~x[1] << 19);
    x[4] ^= x[3];
    x[5] += x[4];
    x[6] -= x[5] ^ (~x[4] >> 23);
    x[7] ^= x[6];
    x[0] += x[7];
    x[1] -= x[0] ^ (~x[7] << 19);
    x[2] ^= x[1];
    x[3] += x[2];
    x[4] -= x[3] ^ (~x[2] >> 23);
    x[5] ^= x[4];
    x[6] += x[5];
    x[7] -= x[6] ^ schedule_last;
}

// The three passes over one block of eight little-endian words, with the feed-forward.
constexpr void compress(sbox_table const& t, word const (&block)[8], word (&state)[3]) {
    // key_schedule overwrites its words, while generate_sboxes passes the same block again and
    // again, so the passes work on a copy.
    word x[8] = {};
    for (int i = 0; i < 8; ++i)
        x[i] = block[i];
    word a = state[0], b = state[1], c = state[2];
    pass(t, a, b, c, x, 5);
    key_schedule(x);
    pass(t, c, a, b, x, 7);
    key_schedule(x);
    pass(t, b, c, a, x, 9);
    // state still holds the values from before the block here; each word is combined with its old
    // value by a different operation.
    state[0] = a ^ state[0];
    state[1] = b - state[1];
    state[2] = c + state[2];
}

// Byte 0 is the least significant. The value must be below 256, or it would spill into higher
// bytes.
constexpr word byte_replaced(word w, unsigned n, unsigned value) {
    return (w & ~(word{0xFF} << (8 * n))) | (word{value} << (8 * n));
}

// The four standard S-boxes, made by the authors' published generation: start from tables whose
// every byte is its index, then for five passes swap bytes of each column as chosen by the running
// Tiger state of their 64-character sentence.
constexpr sbox_table generate_sboxes() {
    sbox_table t{};
    for (unsigned i = 0; i < 1024; ++i)
        for (unsigned col = 0; col < 8; ++col)
            t[i] = byte_replaced(t[i], col, i & 0xFF);
    char const sentence[] = "Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham";
    word block[8] = {};
    // Packs the characters little-endian, as compress_bytes does; the string's terminating zero is
    // the 65th char and stays out.
    for (unsigned i = 0; i < 64; ++i)
        block[i / 8] |= word{static_cast<unsigned char>(sentence[i])} << (8 * (i % 8));
    word state[3] = {start_a, start_b, start_c};
    // Starting at 2 makes the first step compress before any state byte is used. Each compression
    // then serves three steps, one per state word, and reads the tables as swapped so far.
    int abc = 2;
    for (int cycle = 0; cycle < 5; ++cycle)
        for (unsigned i = 0; i < 256; ++i)
            for (unsigned sb = 0; sb < 1024; sb += 256) {
                if (++abc == 3) {
                    abc = 0;
                    compress(t, block, state);
                }
                for (unsigned col = 0; col < 8; ++col) {
                    // A byte added to sb stays within the same box, so every column of a box
                    // remains a permutation of 0 to 255. When j equals sb + i the swap changes
                    // nothing.
                    unsigned const j = sb + byte_of(state[abc], col);
                    unsigned const here = byte_of(t[sb + i], col);
                    unsigned const there = byte_of(t[j], col);
                    t[sb + i] = byte_replaced(t[sb + i], col, there);
                    t[j] = byte_replaced(t[j], col, here);
                }
            }
    return t;
}

// Made once, on first use, and constant from then on (too long a computation for the compiler's
// constant evaluation).
sbox_table const& sboxes() {
    // Threads that arrive during the first call wait until the table is complete, as the language
    // guarantees for a local static.
    static sbox_table const table = generate_sboxes();
    return table;
}

void compress_bytes(tiger_ctx& ctx, unsigned char const* p) {
    word block[8];
    for (int i = 0; i < 8; ++i) {
        word w = 0;
        // Counting down puts the first byte lowest on any host: bytes 01 02 followed by zeros load
        // as 0x0201.
        for (int k = 7; k >= 0; --k)
            w = (w << 8) | p[8 * i + k];
        block[i] = w;
    }
    word state[3] = {ctx.a, ctx.b, ctx.c};
    compress(sboxes(), block, state);
    ctx.a = state[0];
    ctx.b = state[1];
    ctx.c = state[2];
}

char const base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
char const base36_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
char const hex_digits[] = "0123456789ABCDEF";
constexpr std::size_t base36_length = 37;

} // namespace

tiger_hash::tiger_hash(void const* data, std::size_t length) {
    if (length != TIGER_DIGEST_SIZE) throw std::invalid_argument("tiger_hash: length is not 24");
    bytes_.assign(static_cast<char const*>(data), length);
}

tiger_hash::tiger_hash(std::string bytes) : bytes_(std::move(bytes)) {
    if (bytes_.size() != TIGER_DIGEST_SIZE) throw std::invalid_argument("tiger_hash: length is not 24");
}

// The buffer needs no clearing, since its bytes are overwritten before a block is compressed.
// Calling this on a spent context makes it ready for a new message.
void tiger_init(tiger_ctx& ctx) {
    ctx.a = start_a;
    ctx.b = start_b;
    ctx.c = start_c;
    ctx.count = 0;
}

void tiger_update(tiger_ctx& ctx, void const* data, std::uint32_t length) {
    auto const* p = static_cast<unsigned char const*>(data);
    // The fill level of the buffer is derived from count. With 60 bytes held, an update of 100
    // takes 4 to complete the block, compresses one block in place and keeps 32.
    std::size_t used = static_cast<std::size_t>(ctx.count % block_size);
    ctx.count += length;
    std::size_t left = length;
    if (used > 0) {
        std::size_t const take = std::min(block_size - used, left);
        std::memcpy(ctx.buffer + used, p, take);
        p += take;
        left -= take;
        used += take;
        if (used < block_size) return;
        compress_bytes(ctx, ctx.buffer);
    }
    // Whole blocks are read in place: the byte-wise load works at any alignment.
    for (; left >= block_size; left -= block_size, p += block_size)
        compress_bytes(ctx, p);
    if (left > 0) std::memcpy(ctx.buffer, p, left);
}

void tiger_update(tiger_ctx& ctx, std::string const& bytes) {
    tiger_update(ctx, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

tiger_hash tiger_final(tiger_ctx& ctx) {
    std::size_t p = static_cast<std::size_t>(ctx.count % block_size);
    // A full buffer is compressed at once by tiger_update, so at most 63 bytes are held and the
    // pad byte fits.
    ctx.buffer[p++] = pad_byte;
    // With 55 bytes held the padded data ends at 56 and the length still fits; with 56 held it
    // needs a further block.
    if (p > length_position) {
        std::memset(ctx.buffer + p, 0, block_size - p);
        compress_bytes(ctx, ctx.buffer);
        p = 0;
    }
    std::memset(ctx.buffer + p, 0, length_position - p);
    word const bits = ctx.count << 3;
    for (int k = 0; k < 8; ++k)
        ctx.buffer[length_position + k] = static_cast<unsigned char>(bits >> (8 * k));
    compress_bytes(ctx, ctx.buffer);
    unsigned char out[TIGER_DIGEST_SIZE];
    word const words[3] = {ctx.a, ctx.b, ctx.c};
    // Most significant byte first, unlike the little-endian length and message words.
    for (int w = 0; w < 3; ++w)
        for (int k = 0; k < 8; ++k)
            out[8 * w + k] = static_cast<unsigned char>(words[w] >> (8 * (7 - k)));
    return tiger_hash(out, sizeof out);
}

void tiger_digest(unsigned char* out, void const* data, std::uint32_t length) {
    tiger_ctx ctx;
    tiger_init(ctx);
    tiger_update(ctx, data, length);
    // The temporary tiger_hash lives until the end of this statement, so its data pointer is valid
    // during the copy.
    std::memcpy(out, tiger_final(ctx).data(), TIGER_DIGEST_SIZE);
}

std::string tiger_base64(tiger_hash const& h) {
    unsigned char const* d = h.data();
    std::string out;
    out.reserve(32);
    for (std::size_t i = 0; i < TIGER_DIGEST_SIZE; i += 3) {
        // Three bytes make four 6-bit digits, and 24 divides evenly by 3, so no padding arises.
        // Bytes 00 00 01 give "AAAB".
        std::uint32_t const group = (std::uint32_t{d[i]} << 16) | (std::uint32_t{d[i + 1]} << 8) | d[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out += base64_alphabet[(group >> shift) & 0x3F];
    }
    return out;
}

std::string tiger_base36(tiger_hash const& h) {
    // A 32-bit accumulator and a float magnitude that says how many digits the bytes read so far are
    // worth; the stored cache keys depend on exactly this digit pattern.
    unsigned char const* d = h.data();
    std::string out;
    std::uint32_t v = 0;
    float m = 1.0f;
    for (std::size_t i = 0; i < TIGER_DIGEST_SIZE; ++i) {
        v = v * 256u + d[i];
        m = m * 256.0f;
        // Every byte yields at least one digit, and what is left in v carries into the next. Bytes
        // FF FF: 255 gives "3" and leaves 7 with m about 7.1; then 7 * 256 + 255 = 2047 gives "v"
        // and "k" and leaves 1.
        do {
            out += base36_alphabet[v % 36];
            // The text stops at 37 digits; whatever v holds above the last one is dropped.
            if (out.size() == base36_length) return out;
            v /= 36;
            m = m / 36.0f;
        } while (m >= 36.0f);
    }
    return out;
}

// Replaces what out held. The pointer must give 24 readable bytes; the high half of each comes
// first, so 0x1F becomes "1F".
void tiger_to_hex(unsigned char const* digest, std::string& out) {
    out.clear();
    out.reserve(2 * TIGER_DIGEST_SIZE);
    for (std::size_t i = 0; i < TIGER_DIGEST_SIZE; ++i) {
        out += hex_digits[digest[i] >> 4];
        out += hex_digits[digest[i] & 0x0F];
    }
}
