/*
 * Runs one TCP connection from name resolution or an accepted socket through the handshake,
 * reading and writing to its shutdown. Bytes read are inflated if the stream is compressed and
 * passed to the protocol, which is given at the start or chosen from the first bytes; queued
 * writers produce batches that are gathered into one socket write at a time. A connection with
 * neither factory nor protocol counts as shut down, and completion handlers test for this first.
 * m_mutex guards that state and is taken before the write-queue, zlib and counter mutexes, not
 * while one of them is held.
 */
#include "comm/connection.hpp"

#include "applog/assert.hpp"
#include "applog/current_exception.hpp"
#include "applog/logger.hpp"
#include "comm/zlib.hpp"
#include "entropy.hpp"
#include "stdext/uninitialized_resize.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>

#include <cassert>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace comm {

namespace detail {

struct timer_state {
    explicit timer_state(boost::asio::io_context& ios) : timer(ios) {}
    boost::asio::steady_timer timer;
};

struct resolver_state {
    explicit resolver_state(boost::asio::io_context& ios) : resolver(ios) {}
    boost::asio::ip::tcp::resolver resolver;
};

void synced_byte_counter::add_in(std::size_t n) {
    mutex_type::scoped_lock lock(mutex_);
    in_ += static_cast<std::uint32_t>(n);
}

void synced_byte_counter::add_out(std::size_t n) {
    mutex_type::scoped_lock lock(mutex_);
    out_ += static_cast<std::uint32_t>(n);
}

} // namespace detail

namespace {

// The compression level of every deflate stream a connection makes: the fastest.
constexpr int deflate_level = 1;

// A zlib header (RFC 1950) in the first two bytes, excluding first characters that begin the other
// protocols' messages.
bool is_zlib_header(unsigned char b0, unsigned char b1) {
    if ((b0 * 256u + b1) % 31u != 0) return false;
    if ((b0 & 0x0f) != 8) return false;
    switch (b0) {
    case '{':
    case '\n':
    case 'D':
    case 'G':
    case 'H':
    case 'P':
        return false;
    default:
        return true;
    }
}

// Whether TRACE lines are wanted on this thread. Every read and every write logs at TRACE, and the
// logger's own test of its sinks costs more than a small message's whole write; so the hot paths ask
// it at most every `trace_recheck` per thread.
constexpr auto trace_recheck = std::chrono::milliseconds(50);
// The answer is kept per thread, so after a change of the log level a thread may go by the old one
// until its first call at least 50 ms after its last probe.
bool trace_wanted() {
    thread_local std::chrono::steady_clock::time_point next{};
    thread_local bool wanted = false;
    auto const now = std::chrono::steady_clock::now();
    if (now >= next) {
        applog::logger probe(applog::log_level::trace);
        wanted = static_cast<bool>(probe);
        next = now + trace_recheck;
    }
    return wanted;
}

} // namespace

char const* connection::reason_name(SHUTDOWN_REASON r) noexcept {
    switch (r) {
    case ACTIVE:
        return "ACTIVE";
    case CONNECT_FAILED:
        return "CONNECT_FAILED";
    case PING_FAILED:
        return "PING_FAILED";
    case LOCAL_REQUEST:
        return "LOCAL_REQUEST";
    case REMOTE_REQUEST:
        return "REMOTE_REQUEST";
    case UNKNOWN:
        break;
    }
    // A value outside the enumeration ends up here too.
    return "UNKNOWN";
}

void connection::counter_snapshot::add_to(counter_snapshot& total) const {
    total.raw_in += raw_in;
    total.raw_out += raw_out;
    total.cooked_in += cooked_in;
    total.cooked_out += cooked_out;
    total.messages_in += messages_in;
    total.messages_out += messages_out;
}

// Runs a shutdown that could not run in place (under the write-queue mutex).
struct connection::shutdown_event {
    // Keeps the connection alive until the posted task has run.
    boost::shared_ptr<connection> conn;
    SHUTDOWN_REASON reason;
    void operator()() const {
        scoped_lock lock(conn->m_mutex);
        conn->shutdown(lock, reason);
    }
};

// The idle timer's completion; a pending timer does not keep the connection alive.
struct connection::timer_handler {
    boost::weak_ptr<connection> conn;
    void operator()(boost::system::error_code const& ec) const {
        // A cancelled or re-armed timer completes with an error, and that wait must not count as
        // an expiry.
        if (ec) {
            APPLOG(applog::log_level::debug)
                << "connection: (timer) " << ec.category().name() << ":" << ec.value();
            return;
        }
        auto c = conn.lock();
        if (!c) {
            APPLOG(applog::log_level::debug) << "connection: (timer) object gone";
            return;
        }
        c->on_idle_timer(ec);
    }
};

connection::connection(service_pool const& pool, bool owns_pool)
    : m_name("TCP[" + std::to_string(serial_number()) + "] "), m_pool(pool), m_owns_pool(owns_pool),
      m_io_service(pool.get_io_service()), m_socket_strand(pool.make_strand()) {
    APPLOG(applog::log_level::debug) << m_name << "MUTEX " << static_cast<void const*>(&m_mutex);
}

// The pool starts without threads and their number is kept aside; start_threads launches them when
// the connection is started or stopped.
connection::connection(unsigned threads)
    : m_name("TCP[" + std::to_string(serial_number()) + "] "), m_pool(0, "COMM"), m_owns_pool(true),
      m_io_service(m_pool.get_io_service()), m_socket_strand(m_pool.make_strand()) {
    scoped_lock lock(m_mutex);
    m_lazy_threads(lock) = threads;
    lock.unlock();
    APPLOG(applog::log_level::debug) << m_name << "MUTEX " << static_cast<void const*>(&m_mutex);
}

// A protocol still set here means that no shutdown ran, so it is told now. Only exceptions derived
// from std::exception are caught and logged.
connection::~connection() {
    boost::shared_ptr<protocol> p;
    {
        scoped_lock lock(m_mutex);
        p.swap(m_protocol(lock));
    }
    if (p) {
        APPLOG(applog::log_level::warning) << m_name << "shutdown without notifying protocol (doing it now)";
        try {
            p->connection_shutdown();
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::error) << m_name << "protocol exception: " << e.what();
        }
    }
    auto const c = counters();
    if (c.raw_in != 0 || c.raw_out != 0)
        APPLOG(applog::log_level::debug)
            << m_name << "raw/cooked/msgs"
            << " in:" << c.raw_in << "/" << c.cooked_in << "/" << c.messages_in << " out:" << c.raw_out << "/"
            << c.cooked_out << "/" << c.messages_out;
}

boost::shared_ptr<X509> connection::peer_certificate() const {
    return {};
}

stdx::binary connection::session_secret(std::string const&) const {
    return stdx::binary(std::string());
}

// The number is spent by the first call, so later calls do nothing.
void connection::start_threads(scoped_lock& lock) {
    assert(lock.owns_lock());
    unsigned& lazy = m_lazy_threads(lock);
    if (lazy == 0) return;
    m_pool.start_threads(lazy);
    lazy = 0;
}

// ----- start -----------------------------------------------------------------------------------------

void connection::start(protocol::protocol_type type, boost::shared_ptr<message_processor> const& processor,
                       resolver_query const& query) {
    auto p = protocol::create(type, m_pool.make_strand(), processor, shared_from_this(), true);
    resolve_with_protocol(p, query);
}

// The protocol is stored before resolution begins, because handle_resolve takes a connection
// without protocol and factory for one that was shut down.
void connection::resolve_with_protocol(boost::shared_ptr<protocol> const& p, resolver_query const& query) {
    scoped_lock lock(m_mutex);
    m_protocol(lock) = p;
    resolve(lock, query);
}

void connection::resolve_with_factory(message_processor_factory const& factory, resolver_query const& query) {
    scoped_lock lock(m_mutex);
    m_factory(lock) = factory;
    resolve(lock, query);
}

// Needs m_mutex held and the connection owned by a shared_ptr. The handler holds both the
// connection and the resolver, so neither goes away before the resolution completes, while
// m_resolver lets a shutdown cancel it.
void connection::resolve(scoped_lock& lock, resolver_query const& query) {
    APPLOG(applog::log_level::info) << m_name << "resolving " << query.host << " (" << query.service << ")";
    prepare_connect(query);
    auto st = std::make_shared<detail::resolver_state>(*m_io_service);
    m_resolver(lock) = st;
    st->resolver.async_resolve(
        query.host, query.service, detail::asio_resolver_flags(query.flags),
        [self = shared_from_this(), st](boost::system::error_code const& ec, resolver_results results) {
            self->handle_resolve(ec, std::move(results));
        });
    // Started after the resolution is queued, so the new threads find work waiting.
    start_threads(lock);
}

void connection::handle_resolve(boost::system::error_code const& ec, resolver_results results) {
    {
        scoped_lock lock(m_mutex);
        // Shut down meanwhile (a cancelled resolution lands here too): nothing to report.
        if (!m_factory(lock) && !m_protocol(lock)) return;
    }
    if (ec) {
        APPLOG(applog::log_level::warning) << m_name << "resolver: " << ec.message();
        scoped_lock lock(m_mutex);
        // Only an ACTIVE state is overwritten by shutdown, so a connection that was never
        // established keeps the reason it had before.
        shutdown(lock, UNKNOWN);
        return;
    }
    if (results.empty()) {
        APPLOG(applog::log_level::warning) << m_name << "resolver: invalid endpoint iterator";
        scoped_lock lock(m_mutex);
        shutdown(lock, UNKNOWN);
        return;
    }
    APPLOG(applog::log_level::info) << m_name << "connecting to "
                                    << results.begin()->endpoint().address().to_string();
    start_connect(results.begin());
}

// `next` is the address to try if this one failed; the end iterator means that none is left and
// the attempt as a whole has failed.
void connection::handle_connect(boost::system::error_code const& ec, resolver_iterator next) {
    scoped_lock lock(m_mutex);
    if (!m_factory(lock) && !m_protocol(lock)) return;
    if (ec) {
        if (next == resolver_iterator()) {
            APPLOG(applog::log_level::warning) << m_name << "connect: " << ec.message();
            shutdown(lock, UNKNOWN);
        } else {
            APPLOG(applog::log_level::info)
                << m_name << "connecting to " << next->endpoint().address().to_string();
            start_connect(next);
        }
        return;
    }
    // The resolver is needed no longer, and a later shutdown then has nothing to cancel.
    m_resolver(lock).reset();
    read_endpoints();
    if (auto r = known_remote())
        APPLOG(applog::log_level::info) << m_name << "connected to " << r->address().to_string();
    start_handshake(true);
}

void connection::start_with_protocol(boost::shared_ptr<protocol> const& p, bool client) {
    scoped_lock lock(m_mutex);
    m_protocol(lock) = p;
    start_connected(lock, client);
}

void connection::start_with_factory(message_processor_factory const& factory, bool client) {
    scoped_lock lock(m_mutex);
    m_factory(lock) = factory;
    start_connected(lock, client);
}

// For a socket that is connected already: no resolution, but the same order of handshake first and
// threads after it.
void connection::start_connected(scoped_lock& lock, bool client) {
    read_endpoints();
    if (auto r = known_remote())
        APPLOG(applog::log_level::info) << m_name << "connected to " << r->address().to_string();
    start_handshake(client);
    start_threads(lock);
}

// Plain TCP has nothing to negotiate, so success is reported at once. It is posted because the
// callers hold m_mutex, which handle_handshake takes itself.
void connection::start_handshake(bool client) {
    m_pool.post([self = shared_from_this(), client] { self->handle_handshake({}, client); });
}

// Setting ACTIVE opens the connection for queue_write and releases wait_established. With only a
// factory set, no protocol is told yet; that happens once the first bytes have chosen one.
void connection::handle_handshake(boost::system::error_code const& ec, bool client) {
    ssl::detail::gather_time();
    scoped_lock lock(m_mutex);
    if (ec) {
        APPLOG(applog::log_level::warning) << m_name << "handshake: " << ec.message();
        shutdown(lock, ec);
        return;
    }
    if (!m_factory(lock) && !m_protocol(lock)) return;
    m_shutdown_reason(lock) = ACTIVE;
    APPLOG(applog::log_level::info) << m_name << "handshake complete";
    {
        // Silence counts from here until the first byte arrives.
        counter_lock c(m_counter_mutex);
        m_last_activity(c) = std::chrono::steady_clock::now();
    }
    // Posted, so that the protocol's code does not run under m_mutex.
    if (auto p = m_protocol(lock)) m_pool.post([p] { p->connection_established(); });
    m_state_changed.notify_all();
    start_next_read();
}

// Blocks until the handshake is done or the connection has been shut down, and also returns false
// at once if it was not started. The handshake completes on the pool, so a pool's only thread
// would wait here for itself.
bool connection::wait_established() {
    scoped_lock lock(m_mutex);
    m_state_changed.wait(
        lock, [&] { return m_shutdown_reason(lock) == ACTIVE || (!m_factory(lock) && !m_protocol(lock)); });
    return m_shutdown_reason(lock) == ACTIVE;
}

// ----- compression -----------------------------------------------------------------------------------

void connection::start_compression() {
    {
        zlib_lock z(m_zlib_mutex);
        if (m_compression_decided(z) || m_deflate(z) || m_inflate(z))
            throw std::logic_error("compression already started");
        m_deflate(z) = std::make_unique<zlib_deflate>(deflate_level);
        m_inflate(z) = std::make_unique<zlib_inflate>();
        m_compression_decided(z) = true;
    }
    APPLOG(applog::log_level::info) << m_name << "deflate compression enabled";
}

bool connection::using_compression() const {
    if (using_socket_compression()) return true;
    zlib_lock z(m_zlib_mutex);
    return static_cast<bool>(m_deflate(z));
}

// ----- reading ---------------------------------------------------------------------------------------

void connection::start_next_read() {
    auto buf = boost::make_shared<std::string>();
    stdx::uninitialized_resize(*buf, read_size);
    start_read_some(std::move(buf));
}

// Handles one read: notes the activity, settles compression, inflates, and passes the bytes to the
// protocol or has one chosen. The next read is started only at the end, so two reads are not
// handled at once and the inflater needs no lock while in use.
void connection::handle_read_some(boost::system::error_code const& ec, boost::shared_ptr<std::string> buf,
                                  std::size_t bytes_transferred) {
    ssl::detail::gather_time();
    scoped_lock lock(m_mutex);
    if (!m_factory(lock) && !m_protocol(lock)) return;
    if (ec) {
        APPLOG(applog::log_level::debug) << m_name << "read: " << ec.message();
        shutdown(lock, ec);
        return;
    }
    {
        counter_lock c(m_counter_mutex);
        m_last_activity(c) = std::chrono::steady_clock::now();
    }
    // Whatever arrives shows that the peer is alive, so a ping sent earlier counts as answered.
    m_ping_pending = false;
    APPLOG_ASSERT(bytes_transferred <= buf->size());
    buf->resize(bytes_transferred);
    if (bytes_transferred == 0) {
        start_next_read();
        return;
    }
    ssl::detail::gather_entropy(buf->data(), buf->size(), 8.0);

    zlib_inflate* inflater = nullptr;
    boost::optional<std::pair<unsigned, unsigned>> header;
    {
        zlib_lock z(m_zlib_mutex);
        // Compression is recognized only in the first read that brings bytes and only if nothing
        // has been written yet. A header turns on both directions, so our replies are deflated
        // too.
        if (!m_compression_decided(z) && !m_inflate(z) && buf->size() >= 2) {
            auto const b0 = static_cast<unsigned char>((*buf)[0]);
            auto const b1 = static_cast<unsigned char>((*buf)[1]);
            if (is_zlib_header(b0, b1)) {
                header.emplace(b0, b1);
                m_deflate(z) = std::make_unique<zlib_deflate>(deflate_level);
                m_inflate(z) = std::make_unique<zlib_inflate>();
            }
        }
        m_compression_decided(z) = true;
        // The pointer is used after the mutex is released; an inflater, once made, is not replaced
        // during the connection's life.
        inflater = m_inflate(z).get();
    }
    if (header)
        APPLOG(applog::log_level::debug)
            << m_name << "compression header: 0x" << std::hex << header->first << " 0x" << header->second;

    std::string delivered;
    // A read of a deflated stream is inflated in slices and handed on in pieces of about
    // inflated_piece bytes, so that a highly compressed read (up to a thousand times its size) never
    // needs one large buffer.
    std::vector<std::string> pieces;
    if (inflater) {
        std::size_t expanded = 0;
        delivered.reserve(2 * inflated_piece);
        try {
            for (std::size_t at = 0; at < buf->size(); at += inflate_slice) {
                // The peer keeps one deflate stream open for the whole connection, so its end
                // means that no later byte could be inflated.
                if (inflater->inflate(delivered, buf->data() + at,
                                      std::min(inflate_slice, buf->size() - at))) {
                    APPLOG(applog::log_level::warning) << m_name << "premature deflate stream end";
                    shutdown(lock, UNKNOWN);
                    return;
                }
                // The size is tested after a whole slice, so a piece may exceed inflated_piece by
                // what one slice expands to.
                if (delivered.size() >= inflated_piece) {
                    expanded += delivered.size();
                    pieces.push_back(std::move(delivered));
                    delivered = std::string();
                    delivered.reserve(2 * inflated_piece);
                }
            }
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning) << m_name << "failed to inflate: " << e.what();
            shutdown(lock, UNKNOWN);
            return;
        }
        expanded += delivered.size();
        // What waits to be decoded is counted by its size: the last piece gives back its spare room.
        if (delivered.size() < delivered.capacity() / 2) delivered.shrink_to_fit();
        APPLOG(applog::log_level::trace)
            << m_name << "read " << bytes_transferred << " bytes (expanded to " << expanded << ")";
    } else {
        if (trace_wanted())
            APPLOG(applog::log_level::trace) << m_name << "read " << bytes_transferred << " bytes";
        delivered.swap(*buf);
    }
    // Keeps `pieces` from being empty: a deflated read that yields no output leaves one empty
    // piece, which the loop below skips.
    if (!delivered.empty() || pieces.empty()) pieces.push_back(std::move(delivered));
    for (auto const& piece : pieces)
        m_cooked_bytes.add_in(piece.size());

    if (auto p = m_protocol(lock)) {
        // The protocol's code runs without m_mutex. The local pointer keeps the protocol alive if
        // a shutdown takes it out of the connection meanwhile.
        lock.unlock();
        for (auto& piece : pieces) {
            if (piece.empty()) continue;
            // Counted before the hand-over, because chunk_decoded may subtract the same bytes from
            // another thread before process_some returns.
            m_undecoded += piece.size();
            protocol::process_some(p, piece);
        }
        continue_reading();
        return;
    }
    // The first bytes choose the protocol; they are handed on whole.
    std::string first;
    for (auto const& piece : pieces)
        first += piece;
    choose_protocol(lock, first);
}

// Is entered with the lock held and gives it up around the factory call, whose code may use this
// connection. After locking again the factory is looked at once more, since a shutdown or the
// protocol deadline may have cleared it.
void connection::choose_protocol(scoped_lock& lock, std::string& delivered) {
    try {
        auto const type = protocol::determine_protocol(delivered);
        if (type == protocol::NONE) {
            APPLOG(applog::log_level::warning) << m_name << "failed to determine protocol";
            shutdown(lock, UNKNOWN);
            return;
        }
        // A copy, because m_factory may be cleared while the call is running.
        auto factory = m_factory(lock);
        lock.unlock();
        auto processor = factory(shared_from_this(), type);
        lock.lock();
        if (!processor) {
            APPLOG(applog::log_level::warning) << m_name << "failed to construct message_processor";
            shutdown(lock, UNKNOWN);
            return;
        }
        if (!m_factory(lock)) {
            APPLOG(applog::log_level::warning)
                << m_name << "connection shutdown while constructing message_processor";
            lock.unlock();
            return;
        }
        auto p = protocol::create(type, m_pool.make_strand(), processor, shared_from_this(), false);
        m_protocol(lock) = p;
        // The choice is made once: from here on, reads find the protocol and skip this method.
        m_factory(lock).clear();
        if (auto& deadline = m_protocol_deadline(lock)) {
            deadline->timer.cancel();
            deadline.reset();
        }
        lock.unlock();
        // The protocol learns of the connection before it sees the first bytes.
        p->connection_established();
        m_undecoded += delivered.size();
        protocol::process_some(p, delivered);
        continue_reading();
    } catch (...) {
        // An exception that yields no text is passed on; others end the connection.
        std::optional<std::string> const text = applog::current_exception_what();
        if (!text) throw;
        APPLOG(applog::log_level::warning) << m_name << "failed to construct message_processor: " << *text;
        // The throw may have come from either side of the unlock, and shutdown needs the lock.
        if (!lock.owns_lock()) lock.lock();
        shutdown(lock, UNKNOWN);
    }
}

// Reads on unless the protocol's strand holds more undecoded bytes, or the write queue more unstarted
// messages, than their marks; the decoded chunk or the written message that brings both below the
// marks resumes reading (resume_reading_if_drained).
bool connection::read_backlog_high() const {
    return m_undecoded.load() > undecoded_high_water || m_unwritten.load() > unwritten_high_water;
}

// Called after a read was handed on; either starts the next one or leaves that to
// resume_reading_if_drained.
void connection::continue_reading() {
    if (read_backlog_high()) {
        scoped_lock lock(m_mutex);
        if (!m_protocol(lock)) return;
        m_read_paused(lock) = true;
        m_read_pause_hint.store(true);
        // Tested again after the hint is set. Otherwise the last chunk could be decoded between
        // the first test and the hint, find nothing to resume, and leave reading paused for good.
        // chunk_decoded works in the opposite order, subtracting first and then looking at the
        // hint, so one of the two sides notices.
        if (read_backlog_high()) {
            APPLOG(applog::log_level::debug)
                << m_name << "reading paused: " << m_undecoded.load() << " bytes wait to be decoded, "
                << m_unwritten.load() << " messages to be written";
            return;
        }
        m_read_paused(lock) = false;
        m_read_pause_hint.store(false);
    }
    start_next_read();
}

void connection::chunk_decoded(std::size_t bytes) {
    m_undecoded -= bytes;
    resume_reading_if_drained();
}

// The hint spares the usual caller m_mutex, but m_read_paused decides. It is cleared under the
// mutex, so of several callers one starts the read.
void connection::resume_reading_if_drained() {
    if (!m_read_pause_hint.load()) return;
    scoped_lock lock(m_mutex);
    if (!m_read_paused(lock) || read_backlog_high()) return;
    m_read_paused(lock) = false;
    m_read_pause_hint.store(false);
    if (!m_protocol(lock)) return;
    APPLOG(applog::log_level::debug) << m_name << "reading resumed";
    lock.unlock();
    start_next_read();
}

// ----- shutdown --------------------------------------------------------------------------------------

void connection::shutdown(scoped_lock& lock, SHUTDOWN_REASON reason) {
    assert(lock.owns_lock());
    SHUTDOWN_REASON& recorded = m_shutdown_reason(lock);
    if (recorded == ACTIVE) {
        APPLOG_ASSERT(reason != ACTIVE);
        recorded = reason;
    }
    // An unexplained end while a ping is unanswered is put down to the ping.
    if (recorded == UNKNOWN && m_ping_pending) recorded = PING_FAILED;
    APPLOG(applog::log_level::debug) << m_name << "reason: " << reason_name(recorded);

    m_factory(lock).clear();
    boost::shared_ptr<protocol> p;
    p.swap(m_protocol(lock));
    write_queue_type dropped;
    writer_ptr stalled;
    try {
        if (auto& r = m_resolver(lock)) r->resolver.cancel();
        // A pending timer would keep the pool busy (and its join waiting) after the connection has ended.
        for (auto* t : {&m_idle_timer(lock), &m_protocol_deadline(lock)})
            if (*t) {
                (*t)->timer.cancel();
                t->reset();
            }
        m_idle_timeout(lock).reset();
        {
            write_queue_lock wl(m_write_queue_mutex);
            // These flags also stop work under way: accept_batch returns when no write is in
            // progress, and handle_socket_write returns when the socket is not busy.
            m_write_in_progress(wl) = false;
            dropped.swap(m_write_queue(wl));
            m_unwritten = 0;
            m_output(wl).clear();
            m_output_bytes(wl) = 0;
            m_socket_busy(wl) = false;
            m_write_stalled(wl) = false;
            stalled.swap(m_stalled_writer(wl));
        }
        close_socket();
        m_state_changed.notify_all();
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::error) << m_name << "shutdown exception: " << e.what();
    }
    lock.unlock();
    // Writers are dropped outside every lock: a writer's destructor may still call its sink.
    dropped.clear();
    stalled.reset();
    // Called without the lock, since the protocol may call back into the connection.
    if (p) p->connection_shutdown();
    p.reset();
}

// An end of file is the peer's ordinary close. Other errors are passed on as UNKNOWN, which may
// still become PING_FAILED.
void connection::shutdown(scoped_lock& lock, boost::system::error_code const& ec) {
    assert(lock.owns_lock() && "lock");
    if (ec == boost::asio::error::eof) {
        APPLOG(applog::log_level::info) << m_name << "shutdown: " << ec.message();
        shutdown(lock, REMOTE_REQUEST);
    } else {
        APPLOG(applog::log_level::warning) << m_name << "shutdown: " << ec.message();
        shutdown(lock, UNKNOWN);
    }
}

// Leaves the closing to the protocol, on a pool task. Before a protocol has been chosen this does
// nothing.
void connection::request_shutdown() {
    scoped_lock lock(m_mutex);
    if (auto p = m_protocol(lock)) m_pool.post([p] { p->request_shutdown(); });
}

// Shuts down first, so that the cancelled operations can complete, and then waits for the threads
// if the pool belongs to this connection. A shared pool goes on running.
void connection::stop() {
    ssl::detail::gather_time();
    {
        scoped_lock lock(m_mutex);
        shutdown(lock, LOCAL_REQUEST);
    }
    if (m_owns_pool) {
        {
            // A connection stopped before its first start has no threads yet; the join needs them to
            // run the close that is queued on its pool.
            scoped_lock lock(m_mutex);
            start_threads(lock);
        }
        APPLOG(applog::log_level::debug) << m_name << "interrupt and join with threads";
        m_pool.interrupt();
        APPLOG(applog::log_level::info) << m_name << "join threads";
        m_pool.join();
        m_pool.run_left_completions();
    }
    APPLOG(applog::log_level::debug) << m_name << "stop complete";
}

connection::SHUTDOWN_REASON connection::shutdown_reason() {
    scoped_lock lock(m_mutex);
    return m_shutdown_reason(lock);
}

// ----- endpoints -------------------------------------------------------------------------------------

void connection::set_endpoints(boost::optional<tcp_endpoint> local, boost::optional<tcp_endpoint> remote) {
    boostx::leaf_mutex<tcp_endpoint>::scoped_lock lock(m_endpoint_mutex);
    m_local_endpoint = std::move(local);
    m_remote_endpoint = std::move(remote);
}

boost::optional<connection::tcp_endpoint> connection::known_remote() const {
    boostx::leaf_mutex<tcp_endpoint>::scoped_lock lock(m_endpoint_mutex);
    return m_remote_endpoint;
}

connection::tcp_endpoint connection::local_endpoint() const {
    boostx::leaf_mutex<tcp_endpoint>::scoped_lock lock(m_endpoint_mutex);
    if (!m_local_endpoint) throw std::runtime_error("local endpoint not known");
    return *m_local_endpoint;
}

connection::tcp_endpoint connection::remote_endpoint() const {
    boostx::leaf_mutex<tcp_endpoint>::scoped_lock lock(m_endpoint_mutex);
    if (!m_remote_endpoint) throw std::runtime_error("remote endpoint not known");
    return *m_remote_endpoint;
}

bool connection::is_local() {
    bool known;
    {
        boostx::leaf_mutex<tcp_endpoint>::scoped_lock lock(m_endpoint_mutex);
        known = static_cast<bool>(m_remote_endpoint);
    }
    if (!known) {
        try {
            read_endpoints();
        } catch (...) {
            std::optional<std::string> const text = applog::current_exception_what();
            if (!text) throw;
            APPLOG(applog::log_level::warning) << m_name << "while determining enpoints: " << *text;
            return false;
        }
    }
    boost::optional<tcp_endpoint> remote;
    {
        boostx::leaf_mutex<tcp_endpoint>::scoped_lock lock(m_endpoint_mutex);
        remote = m_remote_endpoint;
    }
    if (!remote) return false;
    auto const address = remote->address();
    auto const text = address.to_string();
    if (address.is_v4()) return text.rfind("127.", 0) == 0;
    return text == "::1";
}

// ----- writing ---------------------------------------------------------------------------------------
//
// One writer at a time produces its message's batches, in queue order. A batch's bytes join the output
// that waits for the socket; while one socket write is under way, the bytes of the batches and messages
// that follow gather behind it and go out together in the next write. Writers go on producing while
// fewer than gather_limit bytes wait, so a pipelined peer gets many replies per write and the memory
// held for one connection stays bounded. A writer whose sink is called before it returns is followed
// at once by the next batch or message, without a hand-over to another task.

namespace {

// The batch of one writer call, when the sink is called before the writer returns.
struct write_gather {
    // Guards the fields below, as the sink may be called from another thread just when the writer
    // returns.
    std::mutex mutex;
    bool in_call = true;
    bool delivered = false;
    std::vector<stdx::binary> batch;
};

// Whether the batch ends its message: it is empty or its last binary is null. A null binary anywhere
// else breaks the writer contract.
bool batch_ends(std::vector<stdx::binary> const& batch) {
    if (batch.empty()) return true;
    for (auto it = batch.begin(); it != batch.end();) {
        if (!it->data()) {
            auto& write_buffers = batch;
            APPLOG_ASSERT(++it == write_buffers.end());
            return true;
        }
        ++it;
    }
    return false;
}

} // namespace

// An empty writer asks for a close after everything queued before it. Returns false when nothing
// was queued: the connection is not ACTIVE or a close is queued already. `messages` is the number
// of messages the writer stands for, used for the counters and the read backlog.
bool connection::queue_write(writer w, bool ping, unsigned messages) {
    {
        scoped_lock lock(m_mutex);
        SHUTDOWN_REASON const r = m_shutdown_reason(lock);
        if (r != ACTIVE) {
            // A connection still in its CONNECT_FAILED state has no queue to drain, so a requested
            // close is carried out at once.
            if (!w && r == CONNECT_FAILED) shutdown(lock, LOCAL_REQUEST);
            return false;
        }
    }
    writer_ptr next;
    {
        write_queue_lock lock(m_write_queue_mutex);
        if (m_shutdown_queued(lock)) return false;
        if (ping) m_ping_pending = true;
        if (!w) {
            m_shutdown_queued(lock) = true;
            messages = 1;
        }
        m_write_queue(lock).push_back(queued_writer{std::move(w), messages});
        m_unwritten += messages;
        // If a writer is running or stalled, the code that finishes or resumes it takes the next
        // one, which keeps the messages in order.
        if (!m_write_in_progress(lock) && !m_write_stalled(lock)) next = take_next_writer(lock);
    }
    // Run as a pool task, so the caller's thread does not execute the writer's code.
    if (next) m_pool.post([self = shared_from_this(), next] { self->run_writers(next); });
    return true;
}

bool connection::write_shutdown() {
    return queue_write(writer(), false);
}

// Drops the messages that wait, because the peer would read their bytes as the rest of the cut
// one. What is already in the output is still sent, and the close follows when it has drained.
void connection::abort_after_cut_message() {
    APPLOG(applog::log_level::warning) << m_name << "message cut short; closing the connection";
    write_queue_type dropped;
    bool drained = false;
    {
        write_queue_lock lock(m_write_queue_mutex);
        m_shutdown_queued(lock) = true;
        dropped.swap(m_write_queue(lock));
        m_unwritten = 0;
        m_close_after_drain(lock) = UNKNOWN;
        drained = !m_socket_busy(lock) && m_output(lock).empty();
    }
    dropped.clear();
    if (drained) {
        scoped_lock lock(m_mutex);
        shutdown(lock, UNKNOWN);
    }
}

// Needs the write-queue mutex held and no writer in progress. A returned writer is marked as in
// progress; an empty result means that the queue was empty or a close was taken from it.
connection::writer_ptr connection::take_next_writer(write_queue_lock& lock) {
    APPLOG_ASSERT(!m_write_in_progress(lock));
    if (m_write_queue(lock).empty()) return {};
    queued_writer q = std::move(m_write_queue(lock).front());
    m_write_queue(lock).pop_front();
    m_unwritten -= q.messages;
    writer& w = q.w;
    if (!w) {
        APPLOG(applog::log_level::info) << m_name << "queued shutdown";
        m_close_after_drain(lock) = LOCAL_REQUEST;
        // If bytes are still on their way, handle_socket_write closes after the last of them. The
        // shutdown is posted because it takes m_mutex, which must not be locked under the
        // write-queue mutex.
        if (!m_socket_busy(lock) && m_output(lock).empty())
            m_pool.post(shutdown_event{shared_from_this(), LOCAL_REQUEST});
        return {};
    }
    {
        counter_lock c(m_counter_mutex);
        m_messages_out(c) += q.messages;
    }
    m_write_in_progress(lock) = true;
    if (trace_wanted()) APPLOG(applog::log_level::trace) << m_name << "starting write";
    return boost::make_shared<writer>(std::move(w));
}

// Calls writers in a loop instead of from within their sinks, so a writer that answers at once
// does not deepen the stack with each batch. If the sink has not been called when the writer
// returns, the loop ends and the later sink call carries on.
void connection::run_writers(writer_ptr w) {
    auto self = shared_from_this();
    while (w) {
        auto gather = std::make_shared<write_gather>();
        (*w)(write_sink([self, w, gather](std::vector<stdx::binary> const& batch) {
            // The contract is checked in the writer's own call.
            batch_ends(batch);
            {
                std::lock_guard<std::mutex> lock(gather->mutex);
                if (gather->in_call) {
                    gather->batch = batch;
                    gather->delivered = true;
                    return;
                }
            }
            // A batch that comes later, from any thread: its successor runs on a pool task.
            if (auto next = self->accept_batch(w, batch))
                self->m_pool.post([self, next] { self->run_writers(next); });
        }));
        std::vector<stdx::binary> batch;
        {
            std::lock_guard<std::mutex> lock(gather->mutex);
            // Decided under the mutex: a sink call either came before this and left its batch
            // here, or comes later and handles the batch itself. No batch is lost or taken twice.
            gather->in_call = false;
            if (!gather->delivered) return;
            batch.swap(gather->batch);
        }
        w = accept_batch(w, batch);
    }
}

// Turns one batch into output bytes and returns the writer to run next: the same one if its
// message goes on, the next in the queue if it has ended, or none if writing must pause or the
// connection was shut down.
connection::writer_ptr connection::accept_batch(writer_ptr const& w, std::vector<stdx::binary> const& batch) {
    {
        write_queue_lock lock(m_write_queue_mutex);
        if (!m_write_in_progress(lock)) return {};
    }
    APPLOG_ASSERT(w && *w && "writer");
    bool ends = batch_ends(batch);
    std::size_t total = 0;
    std::size_t collected = 0;
    for (auto const& b : batch)
        if (b.data() && b.size()) {
            total += b.size();
            ++collected;
        }
    m_cooked_bytes.add_out(total);

    zlib_deflate* deflater = nullptr;
    {
        zlib_lock z(m_zlib_mutex);
        // Once plain bytes may go out, a zlib header read later must not switch the stream to
        // deflate. If the peer's header came first, the deflater exists already.
        m_compression_decided(z) = true;
        deflater = m_deflate(z).get();
    }
    std::vector<stdx::binary> bytes;
    if (deflater) {
        std::vector<boost::asio::const_buffer> input;
        input.reserve(collected);
        for (auto const& b : batch)
            if (b.data() && b.size()) input.emplace_back(b.data(), b.size());
        std::string out;
        try {
            // The flush is needed even if the last batch is only an end mark, since zlib may still
            // hold bytes of earlier batches. Without it the peer would wait for the rest of the
            // message.
            deflater->deflate(out, input, ends ? zlib_deflate::SYNC_FLUSH : zlib_deflate::NO_FLUSH);
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning) << m_name << "failed to deflate: " << e.what();
            scoped_lock lock(m_mutex);
            shutdown(lock, UNKNOWN);
            return {};
        }
        APPLOG(applog::log_level::trace)
            << m_name << "write " << out.size() << " bytes (compressed from " << total << ")";
        // zlib may take in a batch without giving any output; the message then simply goes on with
        // its next batch.
        if (!out.empty()) bytes.emplace_back(std::move(out));
    } else {
        // On a plain stream a batch without bytes ends its message, as an empty one does.
        if (collected == 0) ends = true;
        if (trace_wanted() && collected)
            APPLOG(applog::log_level::trace)
                << m_name << "write " << total << " bytes (" << collected << " buffers)";
        bytes.reserve(collected);
        for (auto const& b : batch)
            if (b.data() && b.size()) bytes.push_back(b);
    }

    std::vector<stdx::binary> to_write;
    writer_ptr next;
    {
        write_queue_lock lock(m_write_queue_mutex);
        // Tested again, because a shutdown may have emptied the queue and the output while this
        // batch was being compressed.
        if (!m_write_in_progress(lock)) return {};
        auto& output = m_output(lock);
        for (auto& b : bytes) {
            m_output_bytes(lock) += b.size();
            output.push_back(std::move(b));
        }
        // An idle socket takes everything at once. The busy flag is set under the mutex, so only
        // one write is under way and later bytes gather behind it in order.
        if (!m_socket_busy(lock) && !output.empty()) {
            m_socket_busy(lock) = true;
            to_write.swap(output);
            m_output_bytes(lock) = 0;
        }
        // Only bytes that wait are counted, not those in the socket write. If the limit were 100
        // and 70 bytes waited behind a write, a batch of 40 would make 110 and pause the writers
        // until that write completes.
        bool const room = m_output_bytes(lock) < gather_limit;
        if (ends) {
            if (trace_wanted()) APPLOG(applog::log_level::trace) << m_name << "write done";
            // Must come before take_next_writer, which asserts that no writer is in progress.
            m_write_in_progress(lock) = false;
        }
        if (!room)
            m_write_stalled(lock) = true;
        else if (ends)
            next = take_next_writer(lock);
        else
            next = w;
        // A writer stopped in mid-message is kept to be continued. If its message has ended, the
        // slot stays empty and the queue supplies the next writer.
        if (!room && !ends) m_stalled_writer(lock) = w;
    }
    if (!to_write.empty()) start_socket_write(to_write, writer_ptr());
    // Taking the next writer lowers the count of unwritten messages, which may let a paused read
    // go on. Called here because it locks m_mutex.
    if (ends) resume_reading_if_drained();
    return next;
}

void connection::start_socket_write(stdx::binary const& buffer, writer_ptr w) {
    start_socket_write(std::vector<stdx::binary>{buffer}, std::move(w));
}

// After each socket write, sends what gathered meanwhile or marks the socket idle, and wakes
// writers that paused for lack of room.
void connection::handle_socket_write(boost::system::error_code const& ec, writer_ptr) {
    ssl::detail::gather_time();
    if (ec) {
        {
            // A write that our own shutdown cut short needs no report.
            write_queue_lock lock(m_write_queue_mutex);
            if (!m_socket_busy(lock)) return;
        }
        APPLOG(applog::log_level::warning) << m_name << "write: " << ec.message();
        scoped_lock lock(m_mutex);
        shutdown(lock, UNKNOWN);
        return;
    }
    std::vector<stdx::binary> to_write;
    writer_ptr resume;
    // ACTIVE stands for no close being due.
    SHUTDOWN_REASON close = ACTIVE;
    {
        write_queue_lock lock(m_write_queue_mutex);
        if (!m_socket_busy(lock)) return;
        // The close is looked at only when nothing waits any more, so bytes queued before it are
        // sent first.
        if (m_output(lock).empty()) {
            m_socket_busy(lock) = false;
            close = m_close_after_drain(lock);
        } else {
            to_write.swap(m_output(lock));
            m_output_bytes(lock) = 0;
        }
        if (m_write_stalled(lock)) {
            m_write_stalled(lock) = false;
            resume.swap(m_stalled_writer(lock));
            // No writer was kept, so the pause came at the end of a message and the queue goes on
            // with the next one.
            if (!resume && !m_write_in_progress(lock)) resume = take_next_writer(lock);
        }
    }
    if (!to_write.empty()) start_socket_write(to_write, writer_ptr());
    if (close != ACTIVE) {
        scoped_lock lock(m_mutex);
        shutdown(lock, close);
        return;
    }
    if (resume) run_writers(resume);
}

// ----- idle timer and counters -----------------------------------------------------------------------

void connection::set_idle_timeout(boost::optional<unsigned> seconds) {
    scoped_lock lock(m_mutex);
    if (seconds) {
        if (!m_idle_timer(lock)) m_idle_timer(lock) = std::make_shared<detail::timer_state>(*m_io_service);
        m_idle_timeout(lock) = seconds;
        arm_idle_timer(lock, std::chrono::seconds(*seconds));
        return;
    }
    m_idle_timeout(lock).reset();
    if (auto& t = m_idle_timer(lock)) {
        t->timer.cancel();
        t.reset();
    }
}

// Setting a new expiry cancels the pending wait, whose handler then sees an error and returns. The
// timer must exist already.
void connection::arm_idle_timer(scoped_lock& lock, std::chrono::steady_clock::duration after) {
    auto& t = m_idle_timer(lock);
    t->timer.expires_after(after);
    t->timer.async_wait(timer_handler{weak_from_this()});
}

// Reads do not touch the timer; it works out at expiry how long the silence has lasted. With a
// timeout of 60 seconds and the last read 20 seconds ago, it waits another 60 - 20 = 40.
void connection::on_idle_timer(boost::system::error_code const&) {
    std::uint32_t const idle = idle_seconds();
    scoped_lock lock(m_mutex);
    // The timeout was switched off, or the connection shut down, after the timer had already
    // expired.
    if (!m_idle_timer(lock) || !m_idle_timeout(lock)) {
        m_idle_timer(lock).reset();
        m_idle_timeout(lock).reset();
        return;
    }
    unsigned const period = *m_idle_timeout(lock);
    if (idle < period) {
        arm_idle_timer(lock, std::chrono::seconds(period - idle));
        return;
    }
    APPLOG(applog::log_level::warning) << m_name << "idle timeout";
    shutdown(lock, LOCAL_REQUEST);
}

// Whole seconds since the last completed read or the handshake, rounded down: 59.9 counts as 59.
// Before the handshake it is 0, so an idle timer set that early starts its full period again.
std::uint32_t connection::idle_seconds() const {
    counter_lock c(m_counter_mutex);
    auto const& last = m_last_activity(c);
    if (!last) return 0;
    auto const now = std::chrono::steady_clock::now();
    if (now <= *last) return 0;
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *last).count());
}

// Limits how long a peer may take to send the bytes that choose the protocol. Without a factory
// there is nothing left to choose, and no timer is set.
void connection::set_protocol_deadline(std::chrono::milliseconds limit) {
    scoped_lock lock(m_mutex);
    if (!m_factory(lock)) return;
    auto t = std::make_shared<detail::timer_state>(*m_io_service);
    m_protocol_deadline(lock) = t;
    t->timer.expires_after(limit);
    // The handler holds only a weak pointer, so the deadline does not prolong the connection's
    // life.
    t->timer.async_wait([weak = weak_from_this(), limit](boost::system::error_code const& ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->on_protocol_deadline(ec, limit);
    });
}

void connection::on_protocol_deadline(boost::system::error_code const&, std::chrono::milliseconds limit) {
    scoped_lock lock(m_mutex);
    // The protocol was chosen, or the connection ended, just as the timer expired; cancelling came
    // too late to stop this call.
    if (!m_factory(lock)) return;
    m_protocol_deadline(lock).reset();
    APPLOG(applog::log_level::warning)
        << m_name << "no protocol chosen within " << limit.count() << " ms of the accept; closing";
    shutdown(lock, LOCAL_REQUEST);
}

void connection::add_message_count(unsigned count) {
    if (count == 0) return;
    counter_lock c(m_counter_mutex);
    m_messages_in(c) += count;
}

// The byte counters have a mutex of their own, so while traffic flows the byte and message figures
// need not belong to the same instant.
connection::counter_snapshot connection::counters() const {
    counter_lock c(m_counter_mutex);
    counter_snapshot s;
    s.raw_in = m_raw_bytes.in();
    s.raw_out = m_raw_bytes.out();
    s.cooked_in = m_cooked_bytes.in();
    s.cooked_out = m_cooked_bytes.out();
    s.messages_in = m_messages_in(c);
    s.messages_out = m_messages_out(c);
    return s;
}

} // namespace comm
