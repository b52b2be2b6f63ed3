/*
 * Parses and renders HTTP/1.x messages. On receipt, parse_headers fills the header map and
 * parse_some_content then feeds the body to a pusher whose text get_content can replay. The
 * partial line, chunk state and byte counts live in members, so both can stop where the input ends
 * and resume with the next piece. On sending, render joins first line, headers and stored content
 * into a writer that is pulled piece by piece, in two stages if the message expects 100-continue.
 * Requests and replies supply their own first line and default headers.
 */
#include "comm/http_object.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/buffer.hpp"

#include <boost/bind/bind.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace comm {

namespace detail {

// Letters are folded to upper case, so '_' (0x5F) sorts after them: "ab" comes before "a_" because
// 'B' is 0x42. The signed comparison puts bytes from 0x80 ahead of ASCII. render sorts header
// lines by this order and takes two names as the same when neither is before the other.
bool ilexicographical_compare::operator()(std::string_view a, std::string_view b) const noexcept {
    std::size_t const n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto const x = static_cast<signed char>(std::toupper(static_cast<unsigned char>(a[i])));
        auto const y = static_cast<signed char>(std::toupper(static_cast<unsigned char>(b[i])));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

} // namespace detail

namespace {

// get_header returns a reference, so the value for an absent header has to outlive the call.
std::string const empty_text;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// No CR, LF or NUL: such a byte would end a head line early or cut it on the peer's side.
bool clean_text(std::string_view s) noexcept {
    // The length 3 is explicit because the literal contains a NUL, at which the plain constructor
    // would stop.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Headers whose values are credentials; their values never reach a log line.
bool is_secret_header(std::string_view name) noexcept {
    return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") ||
           iequals(name, "Cookie") || iequals(name, "Set-Cookie");
}

// A head line as logged: the value of a credential header is masked.
std::string loggable_line(std::string_view line) {
    // The first colon ends the name. A request line such as "GET /a:b HTTP/1.1" has one too, but
    // "GET /a" is no credential header, so the line is logged whole.
    auto const colon = line.find(':');
    if (colon != std::string_view::npos && is_secret_header(trim(line.substr(0, colon))))
        return std::string(line.substr(0, colon)) + ": <STRING>";
    return std::string(line);
}

// Split at CRLF so that loggable_line judges each line by its own name; taken as one text, only
// the first colon of the head would be looked at.
std::string loggable_head(std::string_view head) {
    std::string out;
    while (!head.empty()) {
        auto const end = head.find("\r\n");
        std::string_view const line = head.substr(0, end);
        out += loggable_line(line);
        if (end == std::string_view::npos) break;
        out += "\r\n";
        head.remove_prefix(end + 2);
    }
    return out;
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Content-Length: decimal digits only, at most `bound`.
std::uint32_t parse_content_length(std::string_view text, std::uint32_t bound) {
    if (text.empty()) throw std::logic_error("invalid content length");
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw std::logic_error("invalid content length");
        // v is at most `bound` before each step, so this cannot overflow 64 bits however long the
        // text is.
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > bound) throw std::logic_error("http body too large");
    }
    return static_cast<std::uint32_t>(v);
}

// The hexadecimal number at the start of a chunk-size line (leading white space skipped, extensions
// after ';' ignored). A line without a digit is malformed; a size beyond 32 bits is refused.
std::uint32_t parse_chunk_size(std::string_view line) {
    // "1A3;name=x" becomes "1A3", which gives (1 * 16 + 10) * 16 + 3 = 419.
    line = line.substr(0, line.find(';'));
    while (!line.empty() && is_space(line.front()))
        line.remove_prefix(1);
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (char c : line) {
        int const d = hex_digit(c);
        if (d < 0) break;
        v = v * 16 + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFu) throw std::logic_error("invalid chunk size");
        ++digits;
    }
    if (digits == 0) throw std::logic_error("invalid chunk size");
    return static_cast<std::uint32_t>(v);
}

// Delivers the pieces of a restarted body pusher to a push buffer; a producer that goes before its end
// cuts the message.
struct push_forwarder {
    // Copies of the handler share one link, so its destructor runs when the last copy is gone and
    // no producer is left to send the end.
    struct link {
        boost::shared_ptr<pushpull_buffer> buffer;
        bool ended = false;
        ~link() {
            if (!ended) buffer->producer_lost();
        }
    };
    std::shared_ptr<link> to;
    void operator()(boost::optional<stdx::binary> const& piece) const {
        // Without this mark ~link would report a completed body as lost.
        if (!piece) to->ended = true;
        to->buffer->push_binary(piece);
    }
};

boost::optional<stdx::binary> no_more_pieces() {
    return boost::none;
}

} // namespace

// ----- http_object -------------------------------------------------------------------------------------

http_object::http_object(bool no_body) : m_no_body(no_body) {}

http_object::~http_object() = default;

void http_object::set_header(std::string const& name, std::string const& value) {
    APPLOG_ASSERT(!name.empty() && name.find(':') == std::string::npos);
    APPLOG_ASSERT(clean_text(name) && clean_text(value));
    m_headers[name] = value;
}

// An absent header and an empty one look alike here; code that must tell them apart asks m_headers
// itself.
std::string const& http_object::get_header(std::string const& name) const {
    auto it = m_headers.find(name);
    return it == m_headers.end() ? empty_text : it->second;
}

bool http_object::keep_alive() const {
    auto it = m_headers.find("Connection");
    // Without the header the default decides. With it, just the value "keep-alive", in upper or
    // lower case, keeps the connection.
    if (it == m_headers.end()) return default_keep_alive();
    return ascii_lower(it->second) == "keep-alive";
}

namespace {

// A given type goes through set_header and its text checks; without one, Content-Type must have
// been set before the content.
void apply_content_type(http_object::header_map& headers, http_object::content_type const& type,
                        http_object& msg) {
    if (type) {
        APPLOG_ASSERT(!type->empty());
        msg.set_header("Content-Type", *type);
    } else {
        APPLOG_ASSERT(headers.count("Content-Type"));
    }
}

} // namespace

// The length is settled here, from final_size if the puller knows it and from total_size
// otherwise. The puller itself is stored, and render restarts it, so each rendering reads the body
// from its beginning.
void http_object::set_pull_content(json::binary_puller const& puller, content_type const& type) {
    apply_content_type(m_headers, type, *this);
    json::binary_puller source = puller;
    std::size_t const length = source.final_size() ? *source.final_size() : source.total_size();
    m_headers["Content-Length"] = std::to_string(length);
    m_push_content.reset();
    m_pull_content.emplace(source);
}

void http_object::set_content(stdx::binary const& bytes, content_type const& type) {
    set_pull_content(json::binary_puller(bytes), type);
}

void http_object::set_content(json::string const& text, content_type const& type) {
    set_content(stdx::binary(text), type);
}

void http_object::set_push_content(json::binary_pusher const& pusher, content_type const& type) {
    apply_content_type(m_headers, type, *this);
    auto const size = pusher.final_size();
    // Content-Length goes out ahead of the body, so a pusher whose size is still unknown cannot be
    // used.
    if (!size) throw std::logic_error("must have size of pushed content");
    m_headers["Content-Length"] = std::to_string(*size);
    // render tests the pull content first, so one left over here would be sent in place of the
    // pushed content.
    m_pull_content.reset();
    m_push_content.emplace(pusher);
}

json::string_pusher http_object::get_content() const {
    if (m_received) return m_received->restart_stream();
    json::string_pusher empty;
    // The call without an argument completes the pusher, so the reader gets an empty, finished
    // text.
    empty();
    return empty;
}

// Returns true at LF and false when the input runs out. A partial line stays in m_line for the
// next call, so callers must clear m_line once they have used a complete line. CR is dropped
// wherever it stands, so a bare LF ends a line too.
bool http_object::read_line(std::string const& buffer, std::string::const_iterator& pos) {
    auto const end = buffer.cend();
    while (pos != end) {
        char const c = *pos++;
        if (c == '\n') return true;
        if (c == '\r') continue;
        if (m_line.size() >= max_line_length) throw std::logic_error("http line too long");
        m_line += c;
    }
    return false;
}

// Returns true while it needs more input and false once the blank line of a final head is read,
// with pos at the first body byte. Stage two is the held-back body of a message that expects
// 100-continue: an interim reply releases it, and a final one cancels it unless it has started.
bool http_object::parse_headers(std::string const& buffer, std::string::const_iterator& pos,
                                boost::shared_ptr<two_stage_buffer> const& stage_two) {
    for (;;) {
        if (pos == buffer.cend()) return true;
        auto const start = pos;
        bool const complete = read_line(buffer, pos);
        // Counts incomplete lines too, and interim and final heads together, so the limit holds
        // however the input is cut.
        m_head_bytes += static_cast<std::size_t>(pos - start);
        if (m_head_bytes > max_head_size) throw std::logic_error("http head too large");
        if (!complete) return true;
        APPLOG(applog::log_level::debug) << "http_object: " << loggable_line(m_line);
        if (!m_first_line_done) {
            m_interim = parse_first_line(m_line);
            m_line.clear();
            m_first_line_done = true;
            if (stage_two) {
                if (m_interim) {
                    APPLOG(applog::log_level::debug) << "http_object: starting stage two";
                    stage_two->start_second_stage();
                } else if (!stage_two->second_stage_started()) {
                    APPLOG(applog::log_level::debug) << "http_object: cancel stage two";
                    stage_two->cancel_second_stage();
                }
            }
            continue;
        }
        if (!m_line.empty()) {
            if (++m_header_lines > max_header_lines) throw std::logic_error("too many http headers");
            auto const colon = m_line.find(':');
            if (colon == std::string::npos) throw std::logic_error("invalid http header");
            std::string_view const line(m_line);
            // A repeated header replaces the earlier value. Just the first colon splits: "Host:
            // box:8080" gives "Host" and "box:8080".
            m_headers[std::string(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
            m_line.clear();
            continue;
        }
        // This blank line closed an interim reply, so the next line is read as a first line again.
        if (m_interim) {
            m_first_line_done = false;
            continue;
        }
        APPLOG(applog::log_level::debug) << "http_object headers complete";
        return false;
    }
}

// Callers make sure that the buffer holds count bytes from pos and that the body limit allows
// them; pos and m_recv_total then advance together.
void http_object::push_body(std::string const& buffer, std::string::const_iterator& pos, std::size_t count) {
    auto const offset = static_cast<std::size_t>(pos - buffer.cbegin());
    (*m_body_pusher)(json::string(buffer.substr(offset, count)));
    pos += static_cast<std::ptrdiff_t>(count);
    m_recv_total += static_cast<std::uint32_t>(count);
}

// Completes the pusher at most once. After the zero-size chunk m_last_chunk is already set, so the
// body is not yet marked done: the trailer lines up to a blank line still have to be consumed.
void http_object::end_body() {
    if (!m_body_pusher->is_complete()) (*m_body_pusher)();
    if (m_chunk_left == 0 && !m_last_chunk) m_body_done = true;
}

// Mirrors the last branch of parse_some_content, where just the end of the connection ends the
// body; the two have to change together.
bool http_object::body_ends_with_connection() const {
    return !m_no_body && !body_forbidden() && length_by_close() && !m_headers.count("Content-Length") &&
           ascii_lower(get_header("Transfer-Encoding")) != "chunked";
}

// Returns true to ask for more input and false once the body is complete. pos then stands behind
// the body, so bytes of a following message stay for the caller. The framing is chosen in the
// order no body, chunked, Content-Length, neither; chunked therefore wins over a Content-Length.
bool http_object::parse_some_content(std::string const& buffer, std::string::const_iterator& pos) {
    if (!m_body_pusher) {
        m_body_pusher.emplace();
        m_received.emplace(*m_body_pusher);
    }
    if (m_body_done) return false;
    // Length headers are ignored here, since such a message may announce a length without sending
    // a body.
    if (m_no_body || body_forbidden()) {
        end_body();
        return false;
    }
    auto const end = buffer.cend();
    if (ascii_lower(get_header("Transfer-Encoding")) == "chunked") {
        // For "5\r\nhello\r\n0\r\n\r\n" the line "5" sets m_chunk_left, "hello" is pushed, the
        // line end behind it reads as an empty line and is skipped, "0" completes the pusher, and
        // the last empty line finishes the body.
        for (;;) {
            if (pos == end) return true;
            if (m_chunk_left != 0) {
                auto const available = static_cast<std::size_t>(end - pos);
                // Strictly less: a chunk that ends exactly with the buffer takes the path below,
                // which leaves m_chunk_left at 0 and asks for more input.
                if (m_chunk_left < available) {
                    std::size_t const n = m_chunk_left;
                    push_body(buffer, pos, n);
                    m_chunk_left = 0;
                    continue;
                }
                m_chunk_left -= static_cast<std::uint32_t>(available);
                push_body(buffer, pos, available);
                return true;
            }
            // Chunk lines share the head's line bound; trailers also count against the header lines.
            if (!read_line(buffer, pos)) return true;
            if (!m_line.empty()) APPLOG(applog::log_level::debug) << "http_object chunk: " << m_line;
            if (m_last_chunk) {
                if (m_line.empty()) {
                    m_body_done = true;
                    return false;
                }
                if (++m_header_lines > max_header_lines) throw std::logic_error("too many http headers");
                m_line.clear();
                continue;
            }
            if (m_line.empty()) continue;
            std::uint32_t const size = parse_chunk_size(m_line);
            m_line.clear();
            // Subtracting avoids the overflow a sum could have. With a limit of 1000 and 900
            // received, chunk size "64" (100) passes and "65" (101) is refused before its data is
            // read.
            if (size > m_max_body - m_recv_total) throw std::logic_error("http body too large");
            m_chunk_left = size;
            if (size == 0) {
                // Must precede end_body, which tests it.
                m_last_chunk = true;
                end_body();
            }
        }
    }
    std::size_t count = 0;
    bool complete = false;
    auto const available = static_cast<std::size_t>(end - pos);
    if (m_headers.count("Content-Length")) {
        if (!m_content_length)
            m_content_length = parse_content_length(get_header("Content-Length"), m_max_body);
        std::uint32_t const len = *m_content_length;
        APPLOG_ASSERT(m_recv_total <= len);
        std::size_t const wanted = len - m_recv_total;
        // With length 10, 4 received and 8 available, wanted is 6: six bytes are pushed and two
        // stay for the next message. Length 0 completes without input.
        if (available >= wanted) {
            count = wanted;
            complete = true;
        } else {
            count = available;
        }
    } else if (!length_by_close()) {
        // HTTP/1.1: a request without a length has no body; what follows is the next request.
        complete = true;
    } else {
        // An empty rest stands for the end of the connection here, so a caller must not pass one
        // while more input may come.
        if (available == 0) {
            end_body();
            return false;
        }
        if (available > m_max_body - m_recv_total) throw std::logic_error("http body too large");
        count = available;
    }
    APPLOG(applog::log_level::trace) << "http_object read " << count << " bytes";
    if (count > 0) push_body(buffer, pos, count);
    if (complete) {
        end_body();
        return false;
    }
    return true;
}

// The second result is set just for a message that expects 100-continue; it has to reach
// parse_headers of the answer, which releases or cancels the body. The writer's captures keep the
// buffers alive.
std::pair<batch_writer, boost::shared_ptr<two_stage_buffer>>
http_object::render(std::size_t piece_size, bool keep_alive, failure_handler on_cut) const {
    std::string head;
    write_first_line(head);
    head += "\r\n";
    // The lines of the header map that the message's headers, the defaults it lacks and the
    // connection's Connection and Keep-Alive would make, in its order; views, so nothing is copied.
    header_map const defaults = default_headers();
    detail::ilexicographical_compare const before;
    auto const same = [&](std::string_view a, std::string_view b) { return !before(a, b) && !before(b, a); };
    // The views point into m_headers and defaults, so both must stay unchanged until the head is
    // put together.
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    lines.reserve(m_headers.size() + defaults.size() + 2);
    for (auto const& [name, value] : m_headers)
        lines.emplace_back(name, value);
    for (auto const& [name, value] : defaults)
        if (m_headers.find(name) == m_headers.end()) lines.emplace_back(name, value);
    std::string_view const connection_value = keep_alive ? "keep-alive" : "close";
    bool has_connection = false;
    bool has_keep_alive = false;
    // The connection's decision overrides the message's own headers. erase returns the following
    // element, hence no ++it on that path.
    for (auto it = lines.begin(); it != lines.end();) {
        if (same(it->first, "Connection")) {
            it->second = connection_value;
            has_connection = true;
        } else if (same(it->first, "Keep-Alive")) {
            has_keep_alive = true;
            if (!keep_alive) {
                it = lines.erase(it);
                continue;
            }
            it->second = "300";
        }
        ++it;
    }
    if (!has_connection) lines.emplace_back("Connection", connection_value);
    if (keep_alive && !has_keep_alive) lines.emplace_back("Keep-Alive", "300");
    // Names are unique at this point, so the unstable sort still gives one fixed order.
    std::sort(lines.begin(), lines.end(),
              [&](auto const& a, auto const& b) { return before(a.first, b.first); });
    bool expects_continue = false;
    for (auto const& [name, value] : lines) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
        if (same(name, "Expect")) expects_continue = value == "100-continue";
    }
    APPLOG(applog::log_level::debug) << "http_object: " << loggable_head(head);
    head += "\r\n";
    stdx::binary head_bytes(std::move(head));

    boost::shared_ptr<two_stage_buffer> stage_two;
    batch_writer writer;
    // With m_no_body the head goes out alone, but it keeps the Content-Length that the content has
    // set.
    if (m_pull_content && !m_no_body) {
        json::binary_puller body = m_pull_content->restart_stream();
        pull_buffer::source_type source = [body]() mutable { return body(); };
        // With Expect the head is sent by the two_stage_buffer as its first stage; passing it here
        // as well would send it twice.
        auto buf = boost::make_shared<pull_buffer>(
            source, piece_size, expects_continue ? stdx::binary() : head_bytes, stdx::binary(), on_cut);
        batch_writer pull = [buf](batch_continuation k) { buf->pull(k); };
        if (expects_continue) {
            stage_two = boost::make_shared<two_stage_buffer>(head_bytes, pull);
        } else {
            writer = pull;
        }
    } else if (m_push_content && !m_no_body) {
        auto buf = boost::make_shared<pushpull_buffer>(piece_size, stdx::binary(), on_cut);
        // Queued before the handler is installed, so that no body piece can get ahead of the head.
        if (!expects_continue) buf->push_binary(head_bytes);
        json::binary_pusher body = m_push_content->restart_stream();
        auto link = std::make_shared<push_forwarder::link>();
        // Set before the link reaches a handler, since both the handler and ~link use the buffer
        // without a test.
        link->buffer = buf;
        body.set_value_handler(push_forwarder{link});
        batch_writer pull = [buf](batch_continuation k) { buf->pull(k); };
        if (expects_continue) {
            stage_two = boost::make_shared<two_stage_buffer>(head_bytes, pull);
        } else {
            writer = pull;
        }
    } else if (expects_continue) {
        // There is no body to hold back, so the second stage is an empty writer.
        stage_two = boost::make_shared<two_stage_buffer>(head_bytes, batch_writer());
    } else {
        auto buf = boost::make_shared<pull_buffer>(&no_more_pieces, piece_size, head_bytes, stdx::binary());
        writer = [buf](batch_continuation k) { buf->pull(k); };
    }
    if (stage_two) writer = [stage_two](batch_continuation k) { stage_two->pull(k); };
    return {writer, stage_two};
}

// ----- http_request ------------------------------------------------------------------------------------

http_request::http_request() : http_object(false) {
    if (!http_default_user_agent.empty()) set_header("User-Agent", std::string(http_default_user_agent));
}

// m_uri is set directly, since parse_url has already ensured the leading slash and refused spaces
// and line breaks.
http_request::http_request(std::string const& url) : http_request() {
    auto [host, uri] = parse_url(url);
    set_header("Host", host);
    m_uri = std::move(uri);
}

void http_request::set_method(std::string const& method) {
    // The first line is split at its first space, so a space in the method would shift the fields
    // behind it.
    APPLOG_ASSERT(clean_text(method) && method.find(' ') == std::string::npos);
    m_method = method;
}

// Setting content leaves both headers behind, so a request with content becomes a POST unless a
// method was set.
std::string http_request::get_method() const {
    if (!m_method.empty()) return m_method;
    if (m_headers.count("Content-Type") && m_headers.count("Content-Length"))
        return std::string(http_method_post);
    return std::string(http_method_get);
}

void http_request::set_uri(std::string const& uri) {
    APPLOG_ASSERT(!uri.empty() && uri[0] == '/');
    APPLOG_ASSERT(clean_text(uri) && uri.find(' ') == std::string::npos);
    m_uri = uri;
}

// Returns the Host value and the URI. The scheme and authority are compared in lower case, while
// the path is cut from the original text and keeps its case: https with authority "Box:8080" and
// path "/A" gives "box:8080" and "/A". Without a slash the URI is "/".
std::pair<std::string, std::string> http_request::parse_url(std::string const& url) {
    std::string const lowered = ascii_lower(url);
    bool secure = false;
    std::size_t prefix = 0;
    if (lowered.compare(0, 7, "http://") == 0) {
        prefix = 7;
    } else if (lowered.compare(0, 8, "https://") == 0) {
        prefix = 8;
        secure = true;
    } else {
        throw std::logic_error("invalid url (unknown protocol)");
    }
    // Either would end the request line or the Host line early.
    if (!clean_text(url) || url.find(' ') != std::string::npos)
        throw std::logic_error("invalid url (control character)");
    std::string const rest = url.substr(prefix);
    auto const slash = rest.find('/');
    std::string const authority = ascii_lower(rest.substr(0, slash));
    std::string uri = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    std::string host = authority;
    std::string port(secure ? https_default_port : http_default_port);
    if (auto const colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) throw std::logic_error("invalid url (no host specified)");
    std::string_view const default_port = secure ? https_default_port : http_default_port;
    // The default port of the scheme is left out, so a URL gives the same Host with or without it.
    std::string host_value = port == default_port ? host : host + ":" + port;
    return {std::move(host_value), std::move(uri)};
}

void http_request::write_first_line(std::string& out) const {
    out += get_method();
    out += ' ';
    out += m_uri;
    out += " HTTP/1.1";
}

http_object::header_map http_request::default_headers() const {
    return {};
}

// The version is searched from the end, so a URI may contain spaces: in "GET /a b HTTP/1.1" the
// first space is at 3 and " HTTP/" at 8, which leaves the four characters "/a b". The result is
// false because a request has no interim form.
bool http_request::parse_first_line(std::string const& line) {
    auto const space = line.find(' ');
    auto const version_at = line.rfind(" HTTP/");
    if (space == std::string::npos || space == 0 || version_at == std::string::npos || space == version_at)
        throw std::logic_error("invalid http request");
    std::string_view const l(line);
    m_method = trim(l.substr(0, space));
    m_uri = trim(l.substr(space + 1, version_at - space - 1));
    m_version = trim(l.substr(version_at + 6));
    if (m_version == "1.0" || m_version == "1.1") return false;
    throw std::logic_error("unsupported http version");
}

bool http_request::default_keep_alive() const {
    return m_version != "1.0";
}

// ----- http_reply --------------------------------------------------------------------------------------

http_reply::http_reply(bool no_body) : http_object(no_body), m_reason(http_status_reason(500)) {
    if (!http_server_name.empty()) set_header("Server", std::string(http_server_name));
}

void http_reply::set_status(unsigned code) {
    m_status = code;
    m_reason = http_status_reason(code);
}

void http_reply::set_status(unsigned code, std::string const& reason) {
    APPLOG_ASSERT(clean_text(reason));
    m_status = code;
    m_reason = reason;
}

// An entry in the header map keeps render from adding its default Date, so the reply carries this
// time.
void http_reply::set_date(std::chrono::system_clock::time_point t) {
    m_headers["Date"] = http_date(t);
}

void http_reply::set_date() {
    set_date(std::chrono::system_clock::now());
}

void http_reply::write_first_line(std::string& out) const {
    out += "HTTP/1.1 ";
    out += std::to_string(m_status);
    out += ' ';
    out += m_reason;
}

// Built anew for each rendering, so Date is the time of rendering; render takes an entry just
// where the message lacks that header.
http_object::header_map http_reply::default_headers() const {
    return {{"Cache-Control", "no-cache"}, {"Date", http_date(std::chrono::system_clock::now())}};
}

// Splits at runs of white space and joins the reason with single blanks: "HTTP/1.1 404 Not  Found"
// gives 404 and "Not Found". True is returned for 100 alone and makes parse_headers read another
// first line.
bool http_reply::parse_first_line(std::string const& line) {
    std::vector<std::string_view> tokens;
    std::string_view rest(line);
    // A line that begins with white space yields an empty first token.
    if (!rest.empty() && is_space(rest.front())) tokens.emplace_back();
    while (!rest.empty()) {
        while (!rest.empty() && is_space(rest.front()))
            rest.remove_prefix(1);
        if (rest.empty()) break;
        std::size_t n = 0;
        while (n < rest.size() && !is_space(rest[n]))
            ++n;
        tokens.push_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (tokens.empty() || (tokens[0] != "HTTP/1.0" && tokens[0] != "HTTP/1.1"))
        throw std::logic_error("unrecognized http version");
    if (tokens.size() < 2) throw std::logic_error("invalid http reply code");
    // A token that is no number throws bad_lexical_cast, which is not a logic_error like the
    // others here.
    m_status = boost::lexical_cast<unsigned>(tokens[1]);
    m_reason.clear();
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        if (i > 2) m_reason += ' ';
        m_reason += tokens[i];
    }
    return m_status == 100;
}

// ----- texts -------------------------------------------------------------------------------------------

std::string http_date(std::chrono::system_clock::time_point t) {
    // Fixed English names, since those of strftime follow the locale. The order matches tm_wday,
    // where 0 is Sunday, and tm_mon, where 0 is January.
    static char const* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t const secs = std::chrono::system_clock::to_time_t(t);
    // Replies within one second carry the same text: each thread formats it once per second.
    thread_local std::time_t formatted_secs = 0;
    thread_local std::string formatted;
    // The emptiness test brings about the first formatting on a thread, because the initial 0 in
    // formatted_secs is itself a valid time.
    if (formatted.empty() || secs != formatted_secs) {
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        formatted = buf;
        formatted_secs = secs;
    }
    return formatted;
}

// "%41+b" gives "A b". A '%' with fewer than two characters behind it is kept as it stands, so
// "100%" is unchanged, while "%zz" throws bad_lexical_cast.
std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && text.size() - i >= 3) {
            int const hi = hex_digit(text[i + 1]);
            int const lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) throw boost::bad_lexical_cast();
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Meant for a single component, since '/', '?' and '&' are escaped too. A literal '+' is escaped
// because url_decode reads it as a blank: with plus_for_space, "a+b c" becomes "a%2bb+c". Other
// bytes from 0x80 are escaped one by one.
std::string url_encode(std::string_view text, bool plus_for_space) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char const ch : text) {
        auto const c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += plus_for_space ? "+" : "%20";
        } else if (c < 0x20 || c >= 0x80 || c == '#' || c == '%' || c == '&' || c == '+' || c == '/' ||
                   c == '=' || c == '?' || c == '\\') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace comm
