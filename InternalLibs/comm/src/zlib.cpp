/*
 * Wraps zlib's streaming compression and decompression; each object owns one z_stream whose
 * history carries over from call to call. Both directions append to the caller's string: they
 * enlarge it, let zlib write into the new room and cut it back to the bytes produced. The
 * compressing side also measures how far large messages shrink, and switches its stream to level 0
 * for a run of them when one hardly does. Calls on one object must be made one at a time and in
 * stream order.
 */
#include "comm/zlib.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "stdext/uninitialized_resize.hpp"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace comm {

namespace {

// Room added to every deflate output for headers, block ends and a sync-flush marker.
constexpr std::size_t deflate_spare = 256;
// The first inflate output for a small input; larger inputs start at twice their size.
constexpr std::size_t small_inflate_output = 32;
constexpr std::size_t small_inflate_input = 16;
// zlib's 15-bit window and default memory level.
constexpr int window_bits = 15;
constexpr int memory_level = 8;

// A message at least this large is judged by how well it compressed, and goes stored while the
// large messages before it did not shrink by a 32nd.
constexpr std::size_t judged_message = 4096;
// The large messages stored after one that did not shrink, before the next one is compressed again.
constexpr unsigned stored_run = 15;

// Callers must treat the added bytes as unset and later cut the string back to what zlib wrote.
template <class Str> void grow(Str& s, std::size_t n) {
    stdx::uninitialized_resize(s, n);
}

} // namespace

struct zlib_deflate::stream {
    z_stream z;
};
struct zlib_inflate::stream {
    z_stream z;
};

zlib_deflate::zlib_deflate(int level) : strm_(new stream), level_(level) {
    // Zeroed allocator fields make zlib use its default memory functions, so this has to come
    // before the init call.
    std::memset(&strm_->z, 0, sizeof strm_->z);
    int rc = deflateInit2(&strm_->z, level, Z_DEFLATED, window_bits, memory_level, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        APPLOG(applog::log_level::error) << "zlib deflate init error " << rc;
        throw std::runtime_error("zlib deflate init failed");
    }
}

zlib_deflate::~zlib_deflate() {
    APPLOG(applog::log_level::debug) << "zlib_deflate: total " << strm_->z.total_in << " in "
                                     << strm_->z.total_out << " out";
    deflateEnd(&strm_->z);
}

void zlib_deflate::deflate(std::string& dest, std::vector<boost::asio::const_buffer> const& input,
                           FLUSH_TYPE flush) {
    z_stream& strm = strm_->z;
    std::size_t n = 0;
    for (auto const& b : input)
        n += b.size();

    std::size_t const start = dest.size();
    std::size_t produced = start;
    // Input that zlib took earlier without giving output may come out now, so it counts too: 300
    // new bytes after 200 pending ones get 300 + 200 + 256 = 756 bytes of room.
    grow(dest, start + n + pending_input_ + deflate_spare);

    if (at_message_start_) {
        message_in_ = message_out_ = 0;
        // A message starts after a flush: nothing is pending, so the switch adds no bytes.
        bool const store = stored_left_ > 0 && n >= judged_message && level_ != 0;
        if (store != storing_) {
            strm.next_out = reinterpret_cast<Bytef*>(&dest[produced]);
            strm.avail_out = static_cast<uInt>(dest.size() - produced);
            strm.avail_in = 0;
            strm.next_in = nullptr;
            std::size_t const window = strm.avail_out;
            // The flag changes only on success, so it keeps matching the level the stream really
            // uses.
            if (deflateParams(&strm, store ? 0 : level_, Z_DEFAULT_STRATEGY) == Z_OK) storing_ = store;
            produced += window - strm.avail_out;
        }
        // Only stored messages use up the run; a small message in between goes back to level_ and
        // leaves the count as it is.
        if (storing_) --stored_left_;
    }

    auto buf = input.begin();
    auto const end = input.end();
    strm.avail_in = 0;
    strm.next_in = nullptr;
    for (;;) {
        // Skips empty buffers, so zlib gets either real input or, once the list is used up, only
        // the flush.
        while (strm.avail_in == 0 && buf != end) {
            strm.next_in = static_cast<Bytef*>(const_cast<void*>(buf->data()));
            strm.avail_in = static_cast<uInt>(buf->size());
            ++buf;
        }
        strm.next_out = reinterpret_cast<Bytef*>(&dest[produced]);
        strm.avail_out = static_cast<uInt>(dest.size() - produced);
        std::size_t const window = strm.avail_out;
        // The flush goes with the last buffer only; flushing after each one would add needless
        // block ends inside a message.
        int const mode = buf == end ? flush : Z_NO_FLUSH;
        int const rc = ::deflate(&strm, mode);
        produced += window - strm.avail_out;
        if (rc == Z_OK) {
            bool const more = strm.avail_in != 0 || buf != end;
            // A full output may mean that zlib still holds data, so the same flush is repeated
            // with more room until some of it stays free.
            if (strm.avail_out == 0 && (mode != Z_NO_FLUSH || more)) {
                APPLOG(applog::log_level::debug) << "zlib_deflate: expanding output buffer";
                grow(dest, dest.size() * 2);
                continue;
            }
            if (more) continue;
            break;
        }
        if (rc == Z_STREAM_END) {
            APPLOG_ASSERT(strm.avail_in == 0 && buf == end);
            break;
        }
        if (rc == Z_BUF_ERROR && mode != Z_NO_FLUSH && n == 0) {
            // Nothing to compress and nothing pending to flush.
            APPLOG_ASSERT(produced == start);
            break;
        }
        APPLOG(applog::log_level::warning) << "zlib deflate error " << rc;
        // Drops the partial output, so the caller's string has its old length when the exception
        // leaves.
        dest.resize(start);
        throw std::runtime_error("zlib deflate failed");
    }
    dest.resize(produced);
    if (produced != start)
        pending_input_ = 0;
    else
        pending_input_ += n;
    message_in_ += n;
    message_out_ += produced - start;
    at_message_start_ = flush != NO_FLUSH;
    // Only compressed messages are judged, since a stored one tells nothing about how well it
    // would shrink. With 8192 bytes in, 8192 / 32 is 256, so an output of 7936 bytes or more
    // starts a stored run and a smaller one clears it.
    if (at_message_start_ && !storing_ && message_in_ >= judged_message)
        stored_left_ = message_out_ + message_in_ / 32 >= message_in_ ? stored_run : 0;
}

zlib_inflate::zlib_inflate() : strm_(new stream) {
    std::memset(&strm_->z, 0, sizeof strm_->z);
    int rc = inflateInit2(&strm_->z, window_bits);
    if (rc != Z_OK) {
        APPLOG(applog::log_level::error) << "zlib inflate init error " << rc;
        throw std::runtime_error("zlib inflate init failed");
    }
}

zlib_inflate::~zlib_inflate() {
    APPLOG(applog::log_level::debug) << "zlib_inflate: total " << strm_->z.total_in << " in "
                                     << strm_->z.total_out << " out";
    inflateEnd(&strm_->z);
}

bool zlib_inflate::inflate(std::string& dest, void const* data, std::size_t length) {
    // Once the end of the stream was seen, further input is ignored and the answer stays true.
    if (finished_) return true;
    z_stream& strm = strm_->z;
    strm.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    strm.avail_in = data ? static_cast<uInt>(length) : 0;

    std::size_t const start = dest.size();
    std::size_t produced = start;
    // An input of 16 bytes or less gets 32 bytes of room, one of 100 bytes gets 200; the loop
    // doubles this when it fills up.
    std::size_t size = start + (length <= small_inflate_input ? small_inflate_output : 2 * length);
    int rc = Z_OK;
    for (;;) {
        grow(dest, size);
        strm.next_out = reinterpret_cast<Bytef*>(&dest[produced]);
        strm.avail_out = static_cast<uInt>(size - produced);
        bool const had_input = strm.avail_in != 0;
        rc = ::inflate(&strm, Z_SYNC_FLUSH);
        produced = size - strm.avail_out;
        dest.resize(produced);
        if (rc == Z_STREAM_END) {
            finished_ = true;
            return true;
        }
        if (rc == Z_BUF_ERROR) {
            // No progress despite input is an error. Without input it is harmless: the previous
            // round may have filled the output exactly as the input ran out, and the extra round
            // then finds nothing to do.
            if (had_input) break;
            APPLOG(applog::log_level::debug) << "zlib inflate: ignoring Z_BUF_ERROR";
            return false;
        }
        if (rc != Z_OK) break;
        // Free room left over means zlib stopped for lack of input, so the caller must bring more;
        // a full output means another round.
        if (strm.avail_out != 0) {
            APPLOG_ASSERT(strm.avail_in == 0);
            return false;
        }
        size = 2 * produced;
    }
    APPLOG(applog::log_level::warning) << "zlib inflate error " << rc;
    throw std::runtime_error("zlib inflate failed");
}

} // namespace comm
