/*
 * Sends HTTP and HTTPS requests over reused connections, with redirect handling, blocking calls
 * and a process-wide stop. A request goes from a client handle to one shared state object, which
 * picks a pool by scheme and Host value and posts the request there through a strand. The pool
 * hands it to an idle connection or queues it, and connections report back when they are up, free
 * or ended. Replies arrive through the callback, which may be wrapped to submit the next hop of a
 * redirect. Handles and redirect handlers share ownership of the state, while pools and
 * connections refer to each other weakly.
 */
#include "comm/http_client.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/protocol_http_client.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl_connection.hpp"
#include "comm/state.hpp"
#include "comm/tcp_connection.hpp"
#include "stdext/mutex.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/make_shared.hpp>

#include <openssl/x509v3.h>

#include <cctype>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace comm {

// http_client::detail (external linkage) holds the connection pools, so their types live in a named
// namespace, not an anonymous one.
namespace http_client_pools {

std::string lower_text(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, and a char above 0x7F can be
    // negative, hence the detour through unsigned char.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host part of a Host value: an IPv6 literal keeps its brackets.
std::pair<std::string, std::string> split_host(std::string const& host_value, bool https) {
    // The last colon starts a port only when it stands behind the closing bracket. "[::1]:8080"
    // has that colon at 5 and the bracket at 4, which gives "[::1]" and "8080"; "[::1]" has its
    // last colon at 2, inside the brackets, and gets the default port of the scheme.
    auto const colon = host_value.rfind(':');
    auto const bracket = host_value.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
        return {host_value.substr(0, colon), host_value.substr(colon + 1)};
    return {host_value, https ? std::string(https_default_port) : std::string(http_default_port)};
}

// localhost, 127.0.0.0/8 or ::1: the machine itself.
bool is_loopback_host(std::string host) {
    // Host names ignore case and make_address takes no brackets, so both are normalised first:
    // "[::1]" is tested as "::1".
    host = lower_text(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The suffix has 10 characters and something must precede it: "a.localhost" with 11 matches, a
    // bare ".localhost" does not.
    if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
        return true;
    boost::system::error_code ec;
    auto const a = boost::asio::ip::make_address(host, ec);
    // Text that is no address literal counts as an ordinary name; it is not resolved here.
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

// Keeps an exception of a user callback from unwinding into the pool or the connection that runs
// it. The boost::exception handler stands first because an exception can derive from both bases,
// and the diagnostic text says more than what(). An empty callback means that nobody wants the
// reply.
void invoke_callback(http_client::reply_callback const& cb, http_reply const& reply) {
    if (!cb) return;
    try {
        cb(reply);
    } catch (boost::exception const& e) {
        APPLOG(applog::log_level::error)
            << "http_connection: exception in callback: " << boost::diagnostic_information(e);
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::error) << "http_connection: exception in callback: " << e.what();
    }
}

class http_connection;

// The connections and waiting requests of one scheme and Host value. It must be owned by a
// shared_ptr, since new connections get a weak reference from weak_from_this.
class http_connection_pool : public boost::enable_shared_from_this<http_connection_pool> {
  public:
    // Holds all that submit_request passes on, so a request can wait in the queue and later go out
    // on whichever connection becomes free.
    struct request_record {
        http_request request;
        http_client::reply_callback callback;
        bool whole_reply;
        http_client::seconds idle_timeout;
    };

    http_connection_pool(service_pool const& pool, std::string host, std::string port,
                         ssl_context_ptr ssl = {})
        : m_service_pool(pool), m_host(std::move(host)), m_port(std::move(port)),
          m_ssl_context(std::move(ssl)) {}

    void submit(request_record const& rec);
    void stop();

    // An http_connection calls these three when it is up, free for another request, or ended. Each
    // takes m_mutex itself, so the caller must come without it.
    void connection_established(http_connection& c);
    void trigger_next_message(http_connection& c);
    void connection_shutdown(http_connection& c);

  private:
    using mutex_type = boostx::mutex<http_connection_pool>;
    using lock_type = mutex_type::scoped_lock;
    friend class http_connection;

    // Expects the lock held and returns with it released, so it has to be the caller's last step
    // that touches guarded members.
    void new_connection(lock_type& lock);
    // Gives c the request that has waited longest, or marks c idle when nothing waits; what is
    // only the text put in front of the log line.
    void hand_oldest(lock_type& lock, http_connection& c, char const* what);

    mutex_type m_mutex;
    // Weak, so the list does not keep a connection alive. Expired entries stay until submit or
    // stop walks over them.
    boostx::guarded<std::list<boost::weak_ptr<http_connection>>, lock_type> m_connections;
    // Requests that found no idle connection, oldest at the front.
    boostx::guarded<std::list<request_record>, lock_type> m_queue;
    service_pool m_service_pool;
    std::string m_host;
    std::string m_port;
    // Null for a plain TCP pool; new_connection decides by this alone whether to use TLS.
    ssl_context_ptr m_ssl_context;
};

// Links one protocol client to its pool: it passes requests down to the protocol and passes the
// protocol's state changes up to the pool.
class http_connection : public protocol_http_client::connection_state {
  public:
    http_connection(std::string name, boost::weak_ptr<http_connection_pool> pool, bool tls)
        : m_name(std::move(name)), m_pool(std::move(pool)), m_tls(tls) {}
    ~http_connection() override { APPLOG(applog::log_level::debug) << "[" << m_name << "] destructor"; }

    // Runs under the pool's mutex.
    void submit_request(http_connection_pool::request_record const& rec) {
        // Cleared under the lock that the pool searches with, so a busy connection is not picked
        // for a second request.
        m_idle = false;
        auto p = get_protocol();
        // The protocol can be gone while the pool still finds this object. The request then fails
        // at once with a default-constructed reply and does not return to the queue.
        if (!p) {
            APPLOG(applog::log_level::warning) << "[" << m_name << "] protocol not available";
            invoke_callback(rec.callback, m_failure_reply);
            return;
        }
        auto client = boost::dynamic_pointer_cast<protocol_http_client>(p);
        APPLOG_ASSERT(client);
        client->submit(rec.request, rec.callback, rec.whole_reply, rec.idle_timeout);
    }

    void connection_established() override {
        // m_connected stays false on this path. Otherwise connection_shutdown would take the end
        // for the loss of a working connection and reconnect for the waiting requests again and
        // again, with the same certificate each time.
        if (m_tls && !address_matches_certificate()) {
            // Handled like a failed connect: the oldest waiting request gets the failure reply.
            if (auto p = get_protocol())
                if (auto c = p->get_connection()) c->stop();
            return;
        }
        // Set before the pool hands over a request, so that an end at any later moment counts as
        // the loss of a working connection.
        m_connected = true;
        if (auto p = m_pool.lock()) p->connection_established(*this);
    }
    void connection_shutdown() override {
        if (auto p = m_pool.lock()) p->connection_shutdown(*this);
    }
    void trigger_next_message(unsigned) override {
        if (auto p = m_pool.lock()) p->trigger_next_message(*this);
    }

    // Goes from false to true once and never back; connection_shutdown uses it to tell a failed
    // attempt from a lost connection.
    bool m_connected = false;
    // Guarded by the pool's m_mutex although it is declared here: the pool reads and sets it, and
    // submit_request clears it, under that lock.
    bool m_idle = false;

  private:
    // The TLS connection checks DNS names itself; an address in the URL is checked here against the
    // certificate's IP entries.
    bool address_matches_certificate() const {
        std::string host = m_name;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        boost::system::error_code ec;
        boost::asio::ip::make_address(host, ec);
        if (ec) return true;
        auto p = get_protocol();
        auto c = p ? p->get_connection() : boost::shared_ptr<connection>();
        boost::shared_ptr<X509> cert = c ? c->peer_certificate() : boost::shared_ptr<X509>();
        // X509_check_ip_asc gives 1 for a match, 0 for none and a negative value for an error such
        // as a malformed address. Comparing with 1 makes errors count as a mismatch, and so does a
        // missing certificate.
        if (cert && X509_check_ip_asc(cert.get(), host.c_str(), 0) == 1) return true;
        APPLOG(applog::log_level::warning) << "[" << m_name << "] certificate does not name the address";
        return false;
    }

    // The host without its port, used for log lines and for the address check; an IPv6 literal
    // still has its brackets here.
    std::string m_name;
    // Weak like the pool's own list, so the two do not keep each other alive; once the pool is
    // gone, the notifications above do nothing.
    boost::weak_ptr<http_connection_pool> m_pool;
    bool m_tls;
    http_reply m_failure_reply;
};

// Walks the connections from the front and queues the request only when none is idle. As
// hand_oldest marks a connection idle only when the queue is empty, no request waits while a
// listed connection is idle.
void http_connection_pool::submit(request_record const& rec) {
    lock_type lock(m_mutex);
    auto& conns = m_connections(lock);
    for (auto it = conns.begin(); it != conns.end();) {
        auto c = it->lock();
        if (!c) {
            it = conns.erase(it);
            continue;
        }
        if (c->m_idle) {
            APPLOG(applog::log_level::debug)
                << "http_client submit to connection: " << m_host << ":" << m_port << rec.request.uri();
            c->submit_request(rec);
            // The least recently used idle connection is chosen next time.
            conns.erase(it);
            conns.push_back(c);
            return;
        }
        ++it;
    }
    APPLOG(applog::log_level::debug) << "http_client queue request: " << m_host << ":" << m_port
                                     << rec.request.uri();
    m_queue(lock).push_back(rec);
    // The loop has just removed the expired entries, so size counts connections that exist,
    // including those still connecting. With 0 to 3 of them another is opened; with 4 the request
    // waits until one becomes free.
    if (conns.size() <= 3) new_connection(lock);
}

void http_connection_pool::new_connection(lock_type& lock) {
    boost::shared_ptr<connection> conn;
    if (m_ssl_context) {
        ssl_context_ptr ctx = m_ssl_context;
        conn = ssl_connection::create(m_service_pool, ctx);
    } else {
        conn = tcp_connection::create(m_service_pool);
    }
    auto hc = boost::make_shared<http_connection>(m_host, weak_from_this(), static_cast<bool>(m_ssl_context));
    m_connections(lock).push_back(hc);
    // The connection is listed before the lock goes, so that it counts towards the limit while it
    // connects. The lock must be released before start, because a state change reported from
    // within start takes the same mutex.
    lock.unlock();
    conn->start(protocol::HTTP, hc, resolver_query{m_host, m_port, resolver_flags::address_configured});
}

void http_connection_pool::hand_oldest(lock_type& lock, http_connection& c, char const* what) {
    auto& queue = m_queue(lock);
    if (queue.empty()) {
        c.m_idle = true;
        return;
    }
    // A copy, not a reference: pop_front destroys the queue entry, and the record is still needed
    // for the log line and submit_request.
    request_record const rec = queue.front();
    queue.pop_front();
    APPLOG(applog::log_level::debug) << what << m_host << ":" << m_port << rec.request.uri();
    c.submit_request(rec);
}

// The new connection serves the oldest waiting request, which need not be the one whose submit
// opened it.
void http_connection_pool::connection_established(http_connection& c) {
    lock_type lock(m_mutex);
    hand_oldest(lock, c, "http_client submit to connection: ");
}

void http_connection_pool::trigger_next_message(http_connection& c) {
    lock_type lock(m_mutex);
    hand_oldest(lock, c, "http_client pool submit to queue: ");
}

// Decides what the end of a connection means for the waiting requests. With an empty queue nothing
// happens, not even a reconnect. After a working connection is lost the queue stays as it is and a
// replacement is opened; after a failed attempt the oldest request is answered first.
void http_connection_pool::connection_shutdown(http_connection& c) {
    lock_type lock(m_mutex);
    auto& queue = m_queue(lock);
    if (queue.empty()) return;
    if (c.m_connected) {
        new_connection(lock);
        return;
    }
    // Never came up: the oldest waiting request fails, one per failed attempt.
    request_record const rec = queue.front();
    queue.pop_front();
    APPLOG(applog::log_level::debug) << "http_client request cancelled: " << m_host << ":" << m_port
                                     << rec.request.uri();
    invoke_callback(rec.callback, http_reply());
    // Requests left over get another attempt. With three waiting and an unreachable host, the
    // first failure answers one and reconnects for two, the second leaves one, and the third
    // empties the queue and ends the chain.
    if (!m_queue(lock).empty()) new_connection(lock);
}

void http_connection_pool::stop() {
    APPLOG(applog::log_level::debug) << "http_connection_pool::stop: " << m_host;
    // The waiting requests leave the queue first, so that a connection that ends while it closes finds
    // nothing to fail or reconnect for. Connections close and callbacks run without the pool's lock: a
    // close can end its connection at once, and the connection's end takes that lock.
    std::vector<boost::shared_ptr<http_connection>> live;
    std::vector<request_record> cancelled;
    {
        lock_type lock(m_mutex);
        auto& queue = m_queue(lock);
        cancelled.assign(queue.begin(), queue.end());
        queue.clear();
        auto& conns = m_connections(lock);
        for (auto it = conns.begin(); it != conns.end();) {
            if (auto c = it->lock()) {
                // The strong reference keeps the connection alive until close has been called on
                // it, after the lock is released.
                live.push_back(std::move(c));
                ++it;
            } else {
                it = conns.erase(it);
            }
        }
    }
    for (auto const& c : live)
        if (auto p = c->get_protocol()) p->close();
    for (request_record const& rec : cancelled) {
        APPLOG(applog::log_level::info)
            << "http_client requeust cancelled: " << m_host << ":" << m_port << rec.request.uri();
        invoke_callback(rec.callback, http_reply());
    }
    APPLOG(applog::log_level::debug) << "http_connection_pool::done: " << m_host;
}

using pool_map = std::map<std::string, boost::shared_ptr<http_connection_pool>>;

// The process-wide state; set by the first handle, emptied by stop_instance.
std::mutex instance_mutex;
boost::shared_ptr<http_client::detail> instance;
// Joins of states that went on one of their own threads; stop_instance joins them, and the process does
// at its end.
struct join_list {
    std::vector<std::thread> threads;
    ~join_list() {
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};
join_list pending_joins;

// How long stop_instance waits for a state that requests under way still hold.
constexpr auto stop_wait = std::chrono::seconds(2);

} // namespace http_client_pools

using namespace http_client_pools;

// The state behind all handles: the worker threads, the TLS settings and one pool per scheme and
// Host value. Whoever drops the last reference runs the destructor, which waits for the threads.
class http_client::detail : public boost::enable_shared_from_this<http_client::detail> {
  public:
    detail() : m_service_pool(2, "HTTP"), m_submit_strand(m_service_pool.make_strand()) {
        m_ssl_context = make_ssl_context();
        // Verification is always on: the chain against the system's roots, the name against the host.
        m_ssl_context->set_verify_mode(boost::asio::ssl::verify_peer);
        m_ssl_context->set_default_verify_paths();
    }

    // May run on a pool thread, when a callback or redirect handler there held the last reference.
    // A thread cannot join itself, so the join has two forms below.
    ~detail() {
        APPLOG(applog::log_level::info) << "http_client: destructor";
        // Needed even after stop_instance: a submit that came later has made new pool entries. If
        // there are none, the maps are empty and this does nothing.
        stop();
        APPLOG(applog::log_level::info) << "http_client: not doing thread interrupt (BUGGY)";
        APPLOG(applog::log_level::info) << "http_client: join threads";
        if (m_service_pool.io_service().get_executor().running_in_this_thread()) {
            // On one of the pool's own threads: the join waits on a thread of its own, once this handler
            // has returned; stop_instance joins that thread.
            service_pool pool = m_service_pool;
            // Because of this lock, no code may drop what could be the last reference to a state
            // while it holds instance_mutex itself; it would deadlock here.
            std::lock_guard<std::mutex> lock(instance_mutex);
            // The thread works on its own copy of the service pool, as the member is destroyed
            // with this object while the thread still waits.
            pending_joins.threads.emplace_back([pool] { pool.join(); });
        } else {
            m_service_pool.join();
        }
        APPLOG(applog::log_level::info) << "http_client: join done";
    }

    void submit(http_request const& request, reply_callback callback, bool whole_reply, bool https,
                seconds idle_timeout) {
        std::string const host_value = request.get_header("Host");
        lock_type lock(m_mutex);
        auto& pools = https ? m_https_pools(lock) : m_http_pools(lock);
        // The key is the Host value exactly as written, so "example.com" and "example.com:80" get
        // separate pools although both lead to port 80 over plain HTTP.
        auto& pool = pools[host_value];
        if (!pool) {
            auto const [host, port] = split_host(host_value, https);
            pool = boost::make_shared<http_connection_pool>(m_service_pool, host, port,
                                                            https ? m_ssl_context : ssl_context_ptr());
        }
        APPLOG(applog::log_level::debug) << "http_client submit to pool: " << host_value << request.uri();
        // The posted handler owns the pool pointer and a copy of this record, so both are still
        // there if stop empties the maps before the handler runs.
        http_connection_pool::request_record rec{request, std::move(callback), whole_reply, idle_timeout};
        // Through one strand, so that requests reach their pools in the order submitted.
        boost::asio::post(*m_submit_strand, [pool = pool, rec] { pool->submit(rec); });
    }

    bool on_pool_thread() const {
        return m_service_pool.io_service().get_executor().running_in_this_thread();
    }
    void post(boost::function<void()> f) { m_service_pool.post(std::move(f)); }

    void stop() {
        pool_map http, https;
        {
            lock_type lock(m_mutex);
            // The maps are emptied under the lock but the pools are stopped without it: stopping
            // runs the callbacks of cancelled requests, and a callback may submit again, which
            // takes this mutex.
            http.swap(m_http_pools(lock));
            https.swap(m_https_pools(lock));
        }
        for (auto& [key, pool] : http)
            pool->stop();
        for (auto& [key, pool] : https)
            pool->stop();
    }

  private:
    using mutex_type = boostx::mutex<detail>;
    using lock_type = mutex_type::scoped_lock;
    mutex_type m_mutex;
    boostx::guarded<pool_map, lock_type> m_http_pools;
    boostx::guarded<pool_map, lock_type> m_https_pools;
    service_pool m_service_pool;
    boost::shared_ptr<boost::asio::io_context::strand> m_submit_strand;
    ssl_context_ptr m_ssl_context;
};

// Stands in for the user's callback on each hop. A reply that is no redirect goes straight to the
// callback; a redirect becomes a new request, and the user sees nothing until the chain ends.
void http_client::redirect_handler::operator()(http_reply const& reply) const {
    {
        std::string const location = reply.get_header("Location");
        // Both a 3xx status and a Location are needed; a 304 without Location, for instance, is
        // delivered as an ordinary reply.
        if (reply.status() < 300 || reply.status() > 399 || location.empty()) {
            callback(reply);
            return;
        }
        try {
            // The text ends up in the head of the next request, where a space or line break would
            // change its structure. The cast keeps bytes from 0x80 up from comparing as negative
            // numbers and being rejected.
            for (char c : location)
                if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
                    throw std::logic_error("invalid url (control character)");
            // A copy, so method, content and the headers not replaced below go along to the next
            // hop.
            http_request next = request;
            bool next_https = https;
            // A path alone stays on the same host and scheme; only the URI changes.
            if (location[0] == '/') {
                next.set_uri(location);
            } else {
                // The comparison below uses the request of this hop, not the first of the chain:
                // after a step from localhost to a remote host, a step back to localhost is
                // refused. The port plays no part, so the false given to split_host has no effect.
                auto const [host_value, uri] = http_request::parse_url(location);
                // Only a request that went to the machine itself may be sent back to it.
                if (is_loopback_host(split_host(host_value, false).first) &&
                    !is_loopback_host(split_host(request.get_header("Host"), false).first))
                    throw std::logic_error("redirect to a loopback host refused");
                next.set_header("Host", host_value);
                next.set_uri(uri);
                // next_https is only ever switched on, so a chain that has reached https stays
                // there.
                if (lower_text(location).rfind("https://", 0) == 0) next_https = true;
            }
            // With no redirects remaining, the next hop gets the plain callback, and a further 3xx
            // reply is delivered as it is.
            if (remaining_redirects > 0)
                state->submit(next,
                              redirect_handler{state, next, callback, whole_reply, remaining_redirects - 1,
                                               next_https, idle_timeout},
                              whole_reply, next_https, idle_timeout);
            else
                state->submit(next, callback, whole_reply, next_https, idle_timeout);
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning)
                << "exception '" << e.what() << "' during redirect to: " << location;
            // A redirect that cannot be followed still answers the caller, with the 3xx reply
            // itself.
            callback(reply);
        }
    }
}

namespace {

// Creates the state on first use, and anew after stop_instance has taken the old one away.
boost::shared_ptr<http_client::detail> ensure_instance() {
    std::lock_guard<std::mutex> lock(instance_mutex);
    if (!instance) instance = boost::make_shared<http_client::detail>();
    return instance;
}

} // namespace

http_client::http_client() : m_detail(ensure_instance()) {}

http_client::~http_client() = default;

// A max_redirects of 0 installs no handler, so a 3xx reply reaches the callback. With 2, the first
// handler has 1 remaining, the second 0, and the third request carries the plain callback: two
// redirects followed.
void http_client::request(http_request const& request, reply_callback callback, bool whole_reply,
                          std::uint32_t max_redirects, bool https, seconds idle_timeout) {
    if (!m_detail) m_detail = ensure_instance();
    if (max_redirects > 0)
        callback = redirect_handler{m_detail,          request, std::move(callback), whole_reply,
                                    max_redirects - 1, https,   idle_timeout};
    m_detail->submit(request, std::move(callback), whole_reply, https, idle_timeout);
}

void http_client::https_request(http_request const& request, reply_callback callback, bool whole_reply,
                                std::uint32_t max_redirects, seconds idle_timeout) {
    this->request(request, std::move(callback), whole_reply, max_redirects, true, idle_timeout);
}

// Blocks the calling thread until the callback has delivered the reply, without limit if
// wait_seconds is empty. A pool thread that waits here runs no handlers meanwhile.
http_reply http_client::request_sync(http_request const& request, seconds wait_seconds,
                                     std::uint32_t max_redirects, bool https) {
    boostx::cross_thread_copy<http_reply> copy;
    {
        auto cb = copy.get_callback();
        this->request(
            request, [cb](http_reply const& r) { cb(r); }, true, max_redirects, https, boost::none);
    }
    boost::optional<http_reply> reply =
        wait_seconds ? copy.timed_wait(boost::posix_time::seconds(static_cast<long>(*wait_seconds)))
                     : copy.wait();
    // After a timeout the caller gets a default-constructed reply; the request itself is not
    // cancelled.
    return reply ? *reply : http_reply();
}

// Accepts status 200 alone: a 204, or a redirect left over after the last permitted hop, is thrown
// as an error whose text is status and reason, such as "404 Not Found". Returns the body and its
// Content-Type.
std::pair<std::string, std::string> http_client::fetch(std::string const& url,
                                                       json::binary_puller const& body,
                                                       std::string const& content_type, seconds wait_seconds,
                                                       std::uint32_t max_redirects) {
    bool const https = is_https(url);
    http_request req(url);
    req.set_pull_content(body, content_type);
    http_reply const reply = request_sync(req, wait_seconds, max_redirects, https);
    if (reply.status() != 200)
        throw std::runtime_error(std::to_string(reply.status()) + " " + reply.reason());
    return {reply.get_content().final_value().str(), reply.get_header("Content-Type")};
}

std::pair<std::string, std::string> http_client::fetch(std::string const& url, json::string const& body,
                                                       std::string const& content_type, seconds wait_seconds,
                                                       std::uint32_t max_redirects) {
    return fetch(url, json::binary_puller(stdx::binary(body)), content_type, wait_seconds, max_redirects);
}

// The form without a body; status and result are treated as in the form above.
std::pair<std::string, std::string> http_client::fetch(std::string const& url, seconds wait_seconds,
                                                       std::uint32_t max_redirects) {
    bool const https = is_https(url);
    http_request req(url);
    http_reply const reply = request_sync(req, wait_seconds, max_redirects, https);
    if (reply.status() != 200)
        throw std::runtime_error(std::to_string(reply.status()) + " " + reply.reason());
    return {reply.get_content().final_value().str(), reply.get_header("Content-Type")};
}

// Cancels waiting requests, closes connections and waits a limited time for the state to go.
// Handles that still exist own the state too, so with one of them around the wait lasts the full
// two seconds.
void http_client::stop_instance() {
    boost::shared_ptr<detail> state;
    {
        std::lock_guard<std::mutex> lock(instance_mutex);
        if (!instance) return;
        APPLOG(applog::log_level::info) << "http_client: stop instance";
        // Swapped out rather than reset under the lock, since the destructor may need
        // instance_mutex.
        state.swap(instance);
    }
    state->stop();
    APPLOG(applog::log_level::info) << "http_client: stop instance done";
    // Requests under way (a redirect handler, a callback) may hold the state a little longer; give them a
    // moment, then join the threads of every state that ended on one of its own threads.
    boost::weak_ptr<detail> left = state;
    // Without this the local reference would itself keep the state alive and the loop below would
    // run to its deadline.
    state.reset();
    auto const deadline = std::chrono::steady_clock::now() + stop_wait;
    while (!left.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken out under the lock but joined without it: a pool thread being waited for may be in the
    // destructor of a state, which takes instance_mutex.
    std::vector<std::thread> joins;
    {
        std::lock_guard<std::mutex> lock(instance_mutex);
        joins.swap(pending_joins.threads);
    }
    for (auto& t : joins)
        t.join();
}

bool http_client::on_pool_thread() {
    boost::shared_ptr<detail> state;
    {
        std::lock_guard<std::mutex> lock(instance_mutex);
        // The copy is declared outside the locked block, so if it becomes the last reference, the
        // destructor runs after the mutex is released.
        state = instance;
    }
    return state && state->on_pool_thread();
}

void http_client::post(boost::function<void()> f) {
    if (!m_detail) m_detail = ensure_instance();
    m_detail->post(std::move(f));
}

bool http_client::is_https(std::string const& url) {
    return lower_text(url).rfind("https://", 0) == 0;
}

} // namespace comm
