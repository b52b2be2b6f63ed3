/*
 * Turns the HTTP requests of one connection into calls on the message processor and writes the
 * replies, one request at a time. process_some gathers bytes, and process_buffer parses a request
 * and dispatches it with the lock released; the handler for its method builds an argument object,
 * and build_call starts the call. The next pipelined request is not parsed until write_http_reply
 * has marked the current one replied. Whichever comes last, the return of the dispatch or the
 * reply, carries on with the held bytes. m_request_mutex guards the buffer, the request and the
 * state flags.
 */
#include "comm/protocol_http_server.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/call_context.hpp"
#include "comm/connection.hpp"
#include "comm/detail/http_context.hpp"
#include "comm/exception.hpp"
#include "log_format.hpp"
#include "json/json_decoder.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/make_shared.hpp>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace comm {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An empty string passes, so an authority that ends in a bare ':' is accepted as having no port.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "localhost", an address in 127.0.0.0/8 or "[::1]", each with an optional ":port".
bool loopback_authority(std::string_view authority) {
    std::string_view host = authority;
    // An IPv6 address needs the brackets, as its own colons would look like a port. "[::1]:8080"
    // has the ']' at index 4, which leaves ":8080" as the port part and "::1" as the host.
    if (!host.empty() && host.front() == '[') {
        auto const close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view const after = host.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || !all_digits(after.substr(1)))) return false;
        host = host.substr(1, close - 1);
        boost::system::error_code ec;
        auto const a = boost::asio::ip::make_address_v6(std::string(host), ec);
        return !ec && a.is_loopback();
    }
    if (auto const colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!all_digits(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    if (lower(host) == "localhost") return true;
    boost::system::error_code ec;
    // The error_code overload reports a malformed address instead of throwing. Names other than
    // localhost end up here and are refused, as no name lookup is done.
    auto const a = boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec && a.is_loopback();
}

// An Origin is a scheme and an authority; "null" (an opaque origin) names no loopback host.
bool loopback_origin(std::string_view origin) {
    std::string const o = lower(origin);
    std::size_t prefix = 0;
    if (o.rfind("http://", 0) == 0)
        prefix = 7;
    else if (o.rfind("https://", 0) == 0)
        prefix = 8;
    else
        return false;
    std::string_view authority = std::string_view(origin).substr(prefix);
    // One trailing slash is tolerated. Anything longer stays in the authority and makes it fail:
    // "localhost/x" is neither localhost nor an address.
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    return !authority.empty() && loopback_authority(authority);
}

// Header names are case-insensitive in HTTP, so the comparison is made in lower case.
bool is_credential_header(std::string_view name) {
    std::string const n = lower(name);
    return n == "authorization" || n == "proxy-authorization" || n == "cookie";
}

// The argument object as logged: credential headers masked like the printer masks secret keys.
json::value loggable_args(json::object const& args) {
    // Works on a copy, because the call itself must still receive the real header values.
    json::object copy = args;
    auto it = copy.find(json::string("HTTP-Headers"));
    if (it != copy.end() && it->second.is_type<json::object>()) {
        json::object headers = it->second.get<json::object>();
        for (auto& [name, value] : headers)
            if (is_credential_header(name.str())) value = json::value("<STRING>");
        it->second = json::value(std::move(headers));
    }
    return json::value(std::move(copy));
}

std::string body_text(http_request const& request) {
    return request.get_content().final_value().str();
}

} // namespace

// The host check is settled here for the life of the object, and is off when there is no
// connection.
protocol_http_server::protocol_http_server(strand_ptr strand,
                                           boost::shared_ptr<message_processor> const& processor,
                                           boost::shared_ptr<connection> const& conn)
    : protocol(std::move(strand), processor, conn, 2), m_host_check(conn && conn->http_host_check()) {}

protocol_http_server::~protocol_http_server() = default;

bool protocol_http_server::send_notification(json::string const&, json::value const&, applog::log_level,
                                             bool) {
    // Nothing is sent: an HTTP server can only answer requests, so the caller is told that the
    // notification did not go out.
    return false;
}

bool protocol_http_server::ping(bool) {
    APPLOG(applog::log_level::warning) << m_log_name << "cannot ping http connection";
    return false;
}

void protocol_http_server::close() {
    if (auto c = get_connection()) c->write_shutdown();
}

void protocol_http_server::send_call(json::string const&, json::object const&, call_callback_base* callback,
                                     applog::log_level) {
    // Takes ownership before throwing, so that the callback is deleted and not leaked.
    std::unique_ptr<call_callback_base> owned(callback);
    throw std::logic_error("cannot make call from http server");
}

void protocol_http_server::send_call_raw(json::value const&, json::string const&, json::object const&,
                                         call_callback_base* callback, applog::log_level, bool) {
    std::unique_ptr<call_callback_base> owned(callback);
    throw std::logic_error("cannot make call from http server");
}

// Adds the bytes to the buffer and parses as far as the state allows. Exceptions from parsing or
// dispatch pass to the caller with the lock released by its destructor.
void protocol_http_server::process_some(std::string& data) {
    lock_type lock(m_request_mutex);
    if (m_failed(lock)) {
        APPLOG(applog::log_level::info) << m_log_name << "read data discarded due to previous error";
        return;
    }
    auto& buffer = m_buffer(lock);
    // Swapping saves a copy in the common case that nothing is held over from an earlier read.
    if (buffer.empty())
        buffer.swap(data);
    else
        buffer += data;
    // Bytes behind an outstanding reply are held, not parsed; a client may not pile them up without end.
    if (buffer.size() > max_pending_bytes) throw std::logic_error("too many pending http bytes");
    process_buffer(lock);
    // write_http_reply may also run process_buffer, so the count is taken and reset under the
    // lock; a dispatched request is then counted once.
    unsigned const n = m_dispatched(lock);
    m_dispatched(lock) = 0;
    add_message_count(n);
}

// Expects the lock held and returns with it held, also when it throws, though it is released
// during dispatch. Stops when bytes run out, when a dispatch is under way, or when a dispatched
// request still waits for its reply.
void protocol_http_server::process_buffer(lock_type& lock) {
    for (;;) {
        // The dispatching thread goes on with the buffer once its dispatch has returned.
        if (m_dispatching(lock)) return;
        auto& request = m_request(lock);
        // A fresh request starts when there is none, or when the last one was both dispatched and
        // replied to.
        if (!request || (m_state(lock) == DISPATCHED && m_replied(lock))) {
            request.emplace();
            m_state(lock) = READ_HEAD;
            m_replied(lock) = false;
        }
        // Still unanswered. write_http_reply resumes the loop, so replies keep the order of their
        // requests.
        if (m_state(lock) == DISPATCHED) return;
        auto& buffer = m_buffer(lock);
        if (buffer.empty()) return;
        std::string::const_iterator pos = buffer.cbegin();
        if (m_state(lock) == READ_HEAD) {
            // True means the head is not complete. The request object keeps what it has parsed, so
            // the buffer can be emptied and the next read continues from there.
            if (request->parse_headers(buffer, pos)) {
                buffer.clear();
                return;
            }
            m_state(lock) = READ_BODY;
        }
        if (request->parse_some_content(buffer, pos)) {
            buffer.clear();
            return;
        }
        // The read position as an offset: bytes may be appended while the lock is released.
        auto const consumed = static_cast<std::size_t>(pos - buffer.cbegin());
        // The handlers run without the lock, so they get a copy and not the shared request.
        http_request const complete = *request;
        m_dispatching(lock) = true;
        lock.unlock();
        try {
            dispatch(complete);
        } catch (...) {
            // The flag is cleared under the lock before rethrowing; left set, it would stop later
            // parsing for good.
            lock.lock();
            m_dispatching(lock) = false;
            throw;
        }
        lock.lock();
        m_dispatching(lock) = false;
        // Set only after dispatch has returned. A reply written during the dispatch therefore
        // still sees READ_BODY and leaves the rest of the buffer to this loop.
        m_state(lock) = DISPATCHED;
        ++m_dispatched(lock);
        // Bytes that arrived during the dispatch were appended at the end, so the offset still
        // holds. If the request took 120 of 300 bytes and 50 more came, 230 remain.
        m_buffer(lock).erase(0, consumed);
        // With a reply already written and bytes left, the loop goes on to the next request.
        // Without a reply, write_http_reply will do so.
        if (m_buffer(lock).empty() || !m_replied(lock)) return;
    }
}

// Runs without the request lock, so that a handler may answer at once through write_http_reply,
// which takes it. Methods other than the four below are answered with method_not_found.
void protocol_http_server::dispatch(http_request const& request) {
    if (m_host_check && !local_request_allowed(request)) {
        APPLOG(applog::log_level::warning)
            << m_log_name << "http request refused: host '" << request.get_header("Host") << "', origin '"
            << request.get_header("Origin") << "', fetch site '" << request.get_header("Sec-Fetch-Site")
            << "'";
        answer_error(request, permission_denied(std::string()));
        return;
    }
    std::string const method = request.get_method();
    if (method == http_method_get) {
        handle_get(request);
    } else if (method == http_method_post) {
        handle_post(request);
    } else if (method == http_method_put) {
        handle_put(request);
    } else if (method == http_method_delete) {
        handle_delete(request);
    } else {
        APPLOG(applog::log_level::warning) << m_log_name << "invalid http method: " << method;
        answer_error(request, method_not_found());
    }
}

// Uses the same kind of context as a normal call, so errors found before a call starts are
// answered the way a call's own errors are.
void protocol_http_server::answer_error(http_request const& request, exception const& e) {
    call_context context(
        boost::make_shared<detail::http_context>(shared_from_this(), request, json::value("http")));
    context.error(e);
}

// Host is required and must name a loopback host. Origin and Sec-Fetch-Site may be missing, as
// clients other than browsers often omit them, but count when present.
bool protocol_http_server::local_request_allowed(http_request const& request) {
    auto const& headers = request.headers();
    auto host = headers.find("Host");
    if (host == headers.end() || !loopback_authority(host->second)) return false;
    if (auto origin = headers.find("Origin"); origin != headers.end() && !loopback_origin(origin->second))
        return false;
    if (auto site = headers.find("Sec-Fetch-Site"); site != headers.end()) {
        std::string const s = lower(site->second);
        // Browsers treat a page on another port of the same host as same-site, so that value is
        // refused too. "same-origin" and "none" pass.
        if (s == "cross-site" || s == "same-site") return false;
    }
    return true;
}

// The caller must hold the lock. From here on process_some discards what it reads, so no
// half-parsed request is picked up again.
void protocol_http_server::fail(lock_type& lock, char const* what) {
    APPLOG(applog::log_level::warning) << m_log_name << "exception during process_some: " << what;
    m_failed(lock) = true;
    m_buffer(lock).clear();
    if (auto c = get_connection()) c->write_shutdown();
}

// Queues the reply to the current request and then, if its dispatch has returned, parses what is
// held behind it. Throws when no request is in progress.
bool protocol_http_server::write_http_reply(http_reply const& reply, bool close) {
    auto conn = connection_ptr();
    lock_type lock(m_request_mutex);
    auto& request = m_request(lock);
    if (!request) throw std::logic_error("no http request in progress");
    // The connection stays open only if both the caller and the request's own headers allow it.
    bool const keep_alive = !close && request->keep_alive();
    // A loopback peer stays one: once seen, the connection is not asked again.
    if (!m_local_peer(lock)) m_local_peer(lock) = conn->is_local();
    std::size_t const piece_size = m_local_peer(lock) ? local_piece_size : remote_piece_size;
    std::pair<batch_writer, boost::shared_ptr<two_stage_buffer>> rendered;
    // The handler travels with the queued writer, so it holds the connection weakly and does not
    // keep it alive.
    boost::weak_ptr<connection> weak_conn = conn;
    failure_handler on_cut = [weak_conn] {
        if (auto c = weak_conn.lock()) c->abort_after_cut_message();
    };
    if (request->get_method() == http_method_head) {
        // The head alone, Content-Length included: a body would be read as the next reply.
        http_reply head = reply;
        head.set_no_body(true);
        rendered = head.render(piece_size, keep_alive, on_cut);
    } else {
        rendered = reply.render(piece_size, keep_alive, on_cut);
    }
    APPLOG_ASSERT(!rendered.second);
    conn->queue_write(rendered.first, false);
    // Comes after queue_write, so that the reply is queued ahead of the shutdown.
    if (!keep_alive) conn->write_shutdown();
    m_replied(lock) = true;
    // In any other state the dispatch is still running, and its thread goes on with the buffer
    // once it sees m_replied.
    if (m_state(lock) == DISPATCHED && !m_failed(lock)) {
        request.reset();
        // The next pipelined request starts here; its failures end the connection, not this reply.
        try {
            process_buffer(lock);
        } catch (std::exception const& e) {
            // fail needs the lock, whichever point the exception came from.
            if (!lock.owns_lock()) lock.lock();
            fail(lock, e.what());
        }
        unsigned const n = m_dispatched(lock);
        m_dispatched(lock) = 0;
        add_message_count(n);
    }
    return true;
}

// ----- request to call ---------------------------------------------------------------------------------

json::object protocol_http_server::parse_query(std::string_view text) {
    json::object args;
    std::size_t start = 0;
    for (;;) {
        auto const amp = text.find('&', start);
        std::string_view const piece = text.substr(start, amp == std::string_view::npos ? amp : amp - start);
        auto const eq = piece.find('=');
        if (eq == std::string_view::npos) {
            args[json::string(url_decode(piece))] = json::value(true);
        } else {
            std::string const value = url_decode(piece.substr(eq + 1));
            args[json::string(url_decode(piece.substr(0, eq)))] = json::decode_json(json::string(value));
        }
        if (amp == std::string_view::npos) break;
        // A run of '&' is one separator.
        start = text.find_first_not_of('&', amp);
        // Only '&' follows, so start moves to the end. The next round then sees an empty piece,
        // which adds an argument with an empty name and the value true, and stops.
        if (start == std::string_view::npos) {
            start = text.size();
        }
    }
    return args;
}

void protocol_http_server::handle_get(http_request const& request) {
    std::string path = request.uri();
    // Drops all leading slashes. A path of nothing but slashes becomes empty, which the npos case
    // covers.
    path.erase(0,
               path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    json::object args;
    if (auto const q = path.rfind('?'); q != std::string::npos) {
        try {
            // Parsed before the query is erased from path, because the view points into that
            // string.
            args = parse_query(std::string_view(path).substr(q + 1));
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::error) << "exception while parsing http get arguments: " << e.what();
            answer_error(request, malformed_call());
            return;
        }
        // For "/sum?a=1" this leaves "sum" as the path, with a set to 1 in args.
        path.erase(q);
    }
    build_call(request, "HTTP GET: ", std::move(args), std::move(path));
}

// The Content-Type decides how the body becomes arguments. It is compared exactly, so a type with
// a charset parameter is passed on as plain text.
void protocol_http_server::handle_post(http_request const& request) {
    std::string path = request.uri();
    path.erase(0,
               path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    json::object args;
    try {
        std::string const& type = request.get_header("Content-Type");
        std::string const body = body_text(request);
        if (type == "application/x-www-form-urlencoded") {
            args = parse_query(body);
        } else if (type == json_content_type) {
            json::value v = json::decode_json(json::string(body));
            // The members are copied into args before the value is moved. A body of {"a":1} gives
            // both a and HTTP-Content, while [1,2] gives HTTP-Content alone.
            if (v.is_type<json::object>()) args = v.get<json::object>();
            args[json::string("HTTP-Content")] = std::move(v);
        } else {
            args[json::string("HTTP-Content")] = json::value(body);
        }
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::error) << "exception while parsing http get arguments: " << e.what();
        answer_error(request, malformed_call());
        return;
    }
    build_call(request, "HTTP POST: ", std::move(args), std::move(path));
}

// The body is not read here; build_call adds it as HTTP-Content when the method is PUT.
void protocol_http_server::handle_put(http_request const& request) {
    std::string path = request.uri();
    path.erase(0,
               path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    build_call(request, "HTTP PUT: ", json::object(), std::move(path));
}

// A body sent with DELETE is not passed on as an argument.
void protocol_http_server::handle_delete(http_request const& request) {
    std::string path = request.uri();
    path.erase(0,
               path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    build_call(request, "HTTP DELETE: ", json::object(), std::move(path));
}

// The first path segment names the method and the rest becomes an argument: "files/a/b" calls
// files with HTTP-Path "a/b". HTTP-Method and HTTP-Headers are set after the request's own
// arguments and replace any of the same name.
void protocol_http_server::build_call(http_request const& request, char const* log_text, json::object args,
                                      std::string path) {
    if (auto const slash = path.find('/'); slash != std::string::npos) {
        args[json::string("HTTP-Path")] = json::value(path.substr(slash + 1));
        path.erase(slash);
    }
    // Decoded after the split, so an encoded slash stays within the method name. HTTP-Path is
    // passed on undecoded.
    json::string const method(url_decode(path));
    if (request.get_method() == http_method_put)
        args[json::string("HTTP-Content")] = json::value(body_text(request));
    args[json::string("HTTP-Method")] = json::value(request.get_method());
    json::object headers;
    for (auto const& [name, value] : request.headers())
        headers[json::string(name)] = json::value(value);
    args[json::string("HTTP-Headers")] = json::value(std::move(headers));
    APPLOG(applog::log_level::debug) << m_log_name << log_text << detail::log_format << method << " "
                                     << loggable_args(args);
    call_context context(
        boost::make_shared<detail::http_context>(shared_from_this(), request, json::value("http")));
    // The call may be answered before begin_call returns or later from elsewhere; process_buffer
    // and write_http_reply handle both orders.
    m_processor->begin_call(method, json::object_pusher(args), context);
}

} // namespace comm
