#pragma once
// HTTP/1.1 messages: comm::http_request and comm::http_reply over the common comm::http_object. They are
// plain values that one thread builds, parses or renders at a time.
//
// Headers live in one map ordered by name without regard to letter case (ilexicographical_compare): a
// name keeps the letter case under which it was first stored, a repeated name keeps its last value,
// and heads are rendered in that order, not in the order headers were set.
//
// Receiving: feed a receive buffer to parse_headers until it answers false, then to parse_some_content
// until it answers false; both advance a position over what they consume and keep a partly read line
// themselves, so the caller may drop everything before the position. The received body is handed out
// by get_content as a text stream that can be replayed. The parser reads outside input: a line, the
// head, the number of header lines and the body are bounded (limits below), and going over a bound,
// like any malformed head, throws std::logic_error with a short lower-case text.
//
// Sending: the body is given whole or as a pull or push stream, always with a declared length
// (Content-Length); render turns the message into a writer for a connection's write queue, and can be
// called again for another copy of the whole message. No rendered head line ever holds CR, LF or NUL.

#include "comm/buffer.hpp"
#include "comm/http_constants.hpp"
#include "stdext/binary.hpp"
#include "json/puller.hpp"
#include "json/pusher.hpp"
#include "json/repush.hpp"
#include "json/value.hpp"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace comm {

namespace detail {

// Byte-wise order after the default locale's upper-case mapping, the mapped bytes compared as signed
// 8-bit values; a prefix sorts first. ASCII letters compare without regard to case.
struct ilexicographical_compare {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
    using is_transparent = void;
};

} // namespace detail

class two_stage_buffer;

class http_object {
  public:
    using header_map = std::map<std::string, std::string, detail::ilexicographical_compare>;
    using content_type = boost::optional<std::string>;

    // Bounds of what the parser holds for one message. They admit every message the engine's own
    // peers send (interface JSON posts, router descriptions) and keep one peer from exhausting memory.
    static constexpr std::size_t max_line_length = 64 * 1024;
    static constexpr std::size_t max_head_size = 256 * 1024;
    static constexpr std::size_t max_header_lines = 256;
    static constexpr std::uint32_t default_max_body_size = 16 * 1024 * 1024;

    explicit http_object(bool no_body);
    virtual ~http_object();
    http_object(http_object const&) = default;
    http_object& operator=(http_object const&) = default;

    // The name must not be empty and must not hold ':'; neither name nor value may hold CR, LF or NUL.
    // Violations are programming errors (assertions): callers check outside data first.
    void set_header(std::string const& name, std::string const& value);
    // The stored value, or an empty text when absent.
    std::string const& get_header(std::string const& name) const;
    header_map const& headers() const noexcept { return m_headers; }
    // Connection: keep-alive (any case) keeps the connection; without a Connection header, the
    // message's default.
    bool keep_alive() const;

    // Body to send. Each sets Content-Type (when given; otherwise one must already be set) and
    // Content-Length, and replaces any body set before. A pull body without announced size is drained
    // once to learn it. A push body must announce its size (std::logic_error "must have size of pushed
    // content" otherwise).
    void set_pull_content(json::binary_puller const& puller, content_type const& type = boost::none);
    void set_content(stdx::binary const& bytes, content_type const& type = boost::none);
    void set_content(json::string const& text, content_type const& type = boost::none);
    void set_push_content(json::binary_pusher const& pusher, content_type const& type = boost::none);

    // The received body as a stream of its own: every piece received so far, then the rest and the end.
    // Before the body is being read, an ended empty stream.
    json::string_pusher get_content() const;

    // A message whose body is never read or written whatever its headers say (a reply to HEAD).
    void set_no_body(bool no_body) noexcept { m_no_body = no_body; }
    bool no_body() const noexcept { return m_no_body; }
    // Whether the body runs to the end of the connection: a reply with neither Content-Length nor
    // chunked coding that may carry a body.
    bool body_ends_with_connection() const;
    // The largest body the parser accepts for this message.
    void set_max_body_size(std::uint32_t bytes) noexcept { m_max_body = bytes; }

    // True while more bytes are needed; false once the head is complete, with `pos` just after it.
    // An interim "100" reply starts the second stage of `stage_two`; any other status cancels it.
    bool parse_headers(std::string const& buffer, std::string::const_iterator& pos,
                       boost::shared_ptr<two_stage_buffer> const& stage_two = {});
    // True while more bytes are needed; false once the body is complete. A call with no unread byte
    // ends a body whose length is given by the end of the connection.
    bool parse_some_content(std::string const& buffer, std::string::const_iterator& pos);

    // The writer of the whole message (head, then body in deliveries of at least `piece_size` bytes),
    // and, when the message expects "100-continue", the buffer that holds the body back until the
    // reply's start line is parsed. `on_cut` runs when a pushed body's producer goes before its end.
    std::pair<batch_writer, boost::shared_ptr<two_stage_buffer>>
    render(std::size_t piece_size, bool keep_alive, failure_handler on_cut = {}) const;

  protected:
    virtual void write_first_line(std::string& out) const = 0;
    virtual header_map default_headers() const = 0;
    // True for an interim reply with status 100.
    virtual bool parse_first_line(std::string const& line) = 0;
    virtual bool default_keep_alive() const = 0;
    // Whether a body without Content-Length or chunked coding runs to the end of the connection (a
    // reply) or is empty (a request).
    virtual bool length_by_close() const = 0;
    // A message that never carries a body (replies 1xx, 204 and 304).
    virtual bool body_forbidden() const { return false; }

    header_map m_headers;

  private:
    // Reads one line into m_line; false when the buffer ended first.
    bool read_line(std::string const& buffer, std::string::const_iterator& pos);
    void push_body(std::string const& buffer, std::string::const_iterator& pos, std::size_t count);
    void end_body();

    std::string m_line;
    bool m_first_line_done = false;
    bool m_interim = false;
    bool m_no_body = false;
    std::uint32_t m_recv_total = 0;
    std::uint32_t m_chunk_left = 0;
    bool m_last_chunk = false;
    bool m_body_done = false;
    std::size_t m_head_bytes = 0;
    std::size_t m_header_lines = 0;
    std::uint32_t m_max_body = default_max_body_size;
    boost::optional<std::uint32_t> m_content_length;
    boost::optional<json::string_pusher> m_body_pusher;
    boost::optional<json::repush_buffer<json::string_pusher>> m_received;
    boost::optional<json::repull_buffer<json::binary_puller>> m_pull_content;
    boost::optional<json::repush_buffer<json::binary_pusher>> m_push_content;
};

class http_request : public http_object {
  public:
    // A new request carries the default User-Agent.
    http_request();
    // Host and uri from an "http://" or "https://" URL (see parse_url).
    explicit http_request(std::string const& url);

    // Stored unchanged; must hold no CR, LF, NUL or space (an assertion).
    void set_method(std::string const& method);
    // The method set, else "POST" when Content-Type and Content-Length are both present, else "GET".
    std::string get_method() const;
    // Must start with '/' and hold no CR, LF, NUL or space (an assertion).
    void set_uri(std::string const& uri);
    std::string const& uri() const noexcept { return m_uri; }
    // "1.0" or "1.1" once parsed; empty on a request built here.
    std::string const& version() const noexcept { return m_version; }

    // (Host header value, uri). Throws std::logic_error "invalid url (unknown protocol)", "invalid url
    // (no host specified)", and "invalid url (control character)" for CR, LF, NUL or a space.
    static std::pair<std::string, std::string> parse_url(std::string const& url);

  protected:
    void write_first_line(std::string& out) const override;
    header_map default_headers() const override;
    bool parse_first_line(std::string const& line) override;
    bool default_keep_alive() const override;
    bool length_by_close() const override { return false; }

  private:
    std::string m_method;
    std::string m_uri;
    std::string m_version;
};

class http_reply : public http_object {
  public:
    // Status 500 with its phrase and the default Server header.
    explicit http_reply(bool no_body = false);

    void set_status(unsigned code);
    // The reason must hold no CR, LF or NUL (an assertion).
    void set_status(unsigned code, std::string const& reason);
    unsigned status() const noexcept { return m_status; }
    std::string const& reason() const noexcept { return m_reason; }
    void set_date(std::chrono::system_clock::time_point t);
    void set_date();

  protected:
    void write_first_line(std::string& out) const override;
    header_map default_headers() const override;
    bool parse_first_line(std::string const& line) override;
    bool default_keep_alive() const override { return true; }
    bool length_by_close() const override { return true; }
    bool body_forbidden() const override { return m_status < 200 || m_status == 204 || m_status == 304; }

  private:
    std::uint32_t m_status = 500;
    std::string m_reason;
};

// "Tue, 15 Dec 2026 19:12:44 GMT" (whole seconds, UTC).
std::string http_date(std::chrono::system_clock::time_point t);

// '+' becomes a space; "%XY" the byte of two hexadecimal digits (other two bytes throw
// boost::bad_lexical_cast); a '%' with fewer than two bytes after it stays as it is.
std::string url_decode(std::string_view text);
// Control bytes, bytes from 0x80, and # % & + / = ? \ become "%xy" (lower case); a space becomes '+'
// with plus_for_space, else "%20".
std::string url_encode(std::string_view text, bool plus_for_space);

} // namespace comm
