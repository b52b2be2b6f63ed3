#pragma once
// Deflate and inflate streams in the zlib format (RFC 1950: header, 15-bit window), as a connection uses
// them once compression is on. Neither has a lock: one reader and one writer use them, one call at a time.

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace comm {

class zlib_deflate {
  public:
    // zlib's own flush values.
    enum FLUSH_TYPE : int { NO_FLUSH = 0, SYNC_FLUSH = 2, FINISH = 4 };

    // Throws std::runtime_error "zlib deflate init failed" when zlib cannot start the stream.
    explicit zlib_deflate(int level);
    ~zlib_deflate();
    zlib_deflate(zlib_deflate const&) = delete;
    zlib_deflate& operator=(zlib_deflate const&) = delete;

    // Appends the compressed form of all ranges to `dest` (expected empty), applying `flush` with the
    // last range: NO_FLUSH while a message continues, SYNC_FLUSH at its end so that the peer can inflate
    // it whole. Throws std::runtime_error "zlib deflate failed" on a zlib error.
    void deflate(std::string& dest, std::vector<boost::asio::const_buffer> const& input, FLUSH_TYPE flush);

    // Input bytes that earlier calls took in without producing output (zlib holds them).
    std::size_t pending_input() const noexcept { return pending_input_; }

    // Whether the current message goes out in stored blocks: a large message that did not shrink
    // makes the next large ones go stored, since trying to compress bytes that do not compress (photo
    // files, mostly) costs far more than sending them; every few messages one is tried again. The
    // stream stays one deflate stream whichever way a message goes.
    bool storing() const noexcept { return storing_; }

  private:
    struct stream;
    std::unique_ptr<stream> strm_;
    std::size_t pending_input_ = 0;
    int const level_;
    bool at_message_start_ = true;
    bool storing_ = false;
    unsigned stored_left_ = 0;
    std::size_t message_in_ = 0;
    std::size_t message_out_ = 0;
};

class zlib_inflate {
  public:
    // Throws std::runtime_error "zlib inflate init failed" when zlib cannot start the stream.
    zlib_inflate();
    ~zlib_inflate();
    zlib_inflate(zlib_inflate const&) = delete;
    zlib_inflate& operator=(zlib_inflate const&) = delete;

    // Appends the inflated bytes to `dest`. Returns true once the compressed stream has
    // ended (then, and on every later call, the input is ignored). Throws std::runtime_error
    // "zlib inflate failed" on corrupt input.
    bool inflate(std::string& dest, void const* data, std::size_t length);
    bool inflate(std::string& dest, std::string const& input) {
        return inflate(dest, input.data(), input.size());
    }

  private:
    struct stream;
    std::unique_ptr<stream> strm_;
    bool finished_ = false;
};

} // namespace comm
