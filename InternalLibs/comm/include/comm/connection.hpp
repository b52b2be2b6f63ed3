#pragma once
// A byte stream over one TCP socket, plain or under TLS (the subclasses supply the socket).
//
// A connection reads in chunks of at most 4096 bytes and hands each chunk to its protocol. A client
// starts it with a protocol; a listener starts it with a factory, and the first bytes then choose the
// protocol type (after inflation when the stream begins with a zlib header). Messages go out whole and in
// queue order through writers (below), deflated when compression is on. The connection shuts down once,
// with a recorded reason; later calls change nothing.
//
// Every socket operation and every socket completion of one connection runs on the connection's socket
// strand, so no read or write ever overlaps the socket's close.
//
// Lock order: the connection mutex before the zlib, write-queue and counter mutexes; the write-queue
// mutex before the counter mutex; nothing is locked under the zlib mutex.

#include "applog/leak_detector.hpp"
#include "comm/protocol.hpp"
#include "comm/service_pool.hpp"
#include "stdext/binary.hpp"
#include "stdext/mutex.hpp"
#include "stdext/serially_numbered_object.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace comm {

class zlib_deflate;
class zlib_inflate;

namespace detail {

struct timer_state;
struct resolver_state;

// Raw or cooked byte counts of one connection, both guarded by the connection's counter mutex.
class synced_byte_counter {
  public:
    using mutex_type = boostx::mutex<synced_byte_counter>;
    explicit synced_byte_counter(mutex_type& m) noexcept : mutex_(m) {}

    void add_in(std::size_t n);
    void add_out(std::size_t n);
    // Read with the counter mutex held. Counts wrap at 2^32.
    std::uint32_t in() const noexcept { return in_; }
    std::uint32_t out() const noexcept { return out_; }

  private:
    mutex_type& mutex_;
    std::uint32_t in_ = 0;
    std::uint32_t out_ = 0;
};

} // namespace detail

// The sink takes one batch of a message; a batch that is empty or ends with a null binary ends the
// message. A writer is called with a sink whenever the connection is ready for the next batch, and calls
// that sink exactly once, now or later, on any thread. An empty writer in the queue is a queued shutdown.
using write_sink = boost::function<void(std::vector<stdx::binary> const&)>;
using writer = boost::function<void(write_sink)>;

// Given the connection and the protocol type chosen from its first bytes, returns the endpoint that
// will serve it, or an empty pointer to refuse it.
using message_processor_factory = boost::function<boost::shared_ptr<message_processor>(
    boost::shared_ptr<connection> const&, protocol::protocol_type)>;

// How a resolver query narrows its answers.
enum class resolver_flags : unsigned {
    none = 0,
    // Only address families that have an address configured on this machine (no IPv6 answers on a
    // machine without IPv6, which would only fail to connect).
    address_configured = 1,
};

// A host name and a service name (or port number) to resolve.
struct resolver_query {
    std::string host;
    std::string service;
    resolver_flags flags = resolver_flags::none;
};

namespace detail {
inline boost::asio::ip::resolver_base::flags asio_resolver_flags(resolver_flags f) {
    return f == resolver_flags::address_configured ? boost::asio::ip::resolver_base::address_configured
                                                   : boost::asio::ip::resolver_base::flags();
}
} // namespace detail

class connection : public boostx::serially_numbered_object<connection>,
                   public boost::enable_shared_from_this<connection> {
  public:
    enum SHUTDOWN_REASON : std::uint32_t {
        ACTIVE = 0,         // established, not shut down
        CONNECT_FAILED = 1, // from construction until the handshake completes; kept by an early shutdown
        PING_FAILED = 2,    // an unknown failure while a ping was outstanding
        LOCAL_REQUEST = 3,  // stop, idle timeout, queued shutdown
        REMOTE_REQUEST = 4, // the peer ended the stream
        UNKNOWN = 5,        // any other failure
    };
    static char const* reason_name(SHUTDOWN_REASON r) noexcept;

    // raw: as the bytes cross the socket; cooked: as the protocol sees them (after inflation, before
    // deflation); messages in: decoded, messages out: writers started.
    struct counter_snapshot {
        std::uint32_t raw_in = 0, raw_out = 0, cooked_in = 0, cooked_out = 0, messages_in = 0,
                      messages_out = 0;
        void add_to(counter_snapshot& total) const;
    };

    using mutex_type = boostx::mutex<connection>;
    using scoped_lock = mutex_type::scoped_lock;
    using tcp_endpoint = boost::asio::ip::tcp::endpoint;
    using resolver_results = boost::asio::ip::tcp::resolver::results_type;
    using resolver_iterator = resolver_results::const_iterator;
    using writer_ptr = boost::shared_ptr<writer>;
    // A queued writer and the number of messages its bytes hold (whole messages gathered into one
    // writer count each).
    struct queued_writer {
        writer w;
        unsigned messages = 1;
    };
    using write_queue_type = std::deque<queued_writer>;
    struct zlib;

    // Undecoded bytes a protocol's strand may hold before the connection stops reading (the message
    // size ceiling). One read inflates to at most about 4 MiB on top of it.
    static constexpr std::size_t undecoded_high_water = 16 * 1024 * 1024;
    // Messages queued for writing and not yet started before the connection stops reading: a peer that
    // sends calls without reading the replies cannot make the queue grow without bound.
    static constexpr std::size_t unwritten_high_water = 4096;
    static constexpr std::size_t read_size = 4096;
    // Bytes that may wait behind a socket write before writers pause until it ends.
    static constexpr std::size_t gather_limit = 64 * 1024;
    // Inflation of one read: input slices, and the size from which inflated bytes go on as a piece.
    static constexpr std::size_t inflate_slice = 128;
    static constexpr std::size_t inflated_piece = 32 * 1024;

    virtual ~connection();
    connection(connection const&) = delete;
    connection& operator=(connection const&) = delete;

    std::string const& name() const noexcept { return m_name; }
    // The pool that runs this connection's I/O; its owners put their timers on it too.
    service_pool const& pool() const noexcept { return m_pool; }

    // Client start: creates the protocol of `type` for the processor, then resolves and connects.
    void start(protocol::protocol_type type, boost::shared_ptr<message_processor> const& processor,
               resolver_query const& query);
    void resolve_with_protocol(boost::shared_ptr<protocol> const& p, resolver_query const& query);
    void resolve_with_factory(message_processor_factory const& factory, resolver_query const& query);
    // For a socket that is already connected or accepted.
    void start_with_protocol(boost::shared_ptr<protocol> const& p, bool client);
    void start_with_factory(message_processor_factory const& factory, bool client);

    // Blocks until the connection is established (true) or shut down (false). Never call it on the only
    // thread of the connection's own pool.
    bool wait_established();

    // Switches both directions to deflate. Throws std::logic_error "compression already started" once
    // anything has been read or written, or when compression is already on.
    void start_compression();
    bool using_compression() const;

    // Shuts down with a reason; returns with the caller's lock released.
    void shutdown(scoped_lock& lock, SHUTDOWN_REASON reason);
    // Maps the error (end of stream: REMOTE_REQUEST, else UNKNOWN) and shuts down.
    void shutdown(scoped_lock& lock, boost::system::error_code const& ec);
    // Asks the protocol's processor to end the session.
    void request_shutdown();
    // Shuts down with LOCAL_REQUEST; a connection with its own pool also joins its threads (never call
    // it on one of them).
    void stop();

    // True when the peer is a loopback address (127.0.0.0/8 or ::1; not an IPv4-mapped address).
    bool is_local();
    SHUTDOWN_REASON shutdown_reason();
    // Throw std::runtime_error "local endpoint not known" / "remote endpoint not known" before known.
    tcp_endpoint local_endpoint() const;
    tcp_endpoint remote_endpoint() const;

    // Transport facts.
    virtual boost::shared_ptr<X509> peer_certificate() const;
    virtual void set_keep_alive(bool on) = 0;
    virtual bool using_socket_compression() const = 0;
    virtual stdx::binary session_secret(std::string const& name) const;

    // Appends a message's writer to the queue. False when the connection is not established or a
    // shutdown is already queued. A ping marks a later failure of unknown cause as PING_FAILED until
    // something is received. A writer of several whole messages gives their number in `messages`: each
    // counts toward the unwritten-message mark and the outgoing message counter.
    bool queue_write(writer w, bool ping = false, unsigned messages = 1);
    // Shuts down with LOCAL_REQUEST once every message queued before has been written.
    bool write_shutdown();
    // A message's writer could not finish it: nothing may follow its bytes on this stream, so the
    // connection shuts down (UNKNOWN) at once and the writers queued behind it are dropped.
    void abort_after_cut_message();

    // With a value, closes the connection once nothing has been received for that many seconds (counted
    // from establishment until the first byte). Without, disarms.
    void set_idle_timeout(boost::optional<unsigned> seconds);
    // Whole seconds since the last received data (or since establishment); 0 before establishment.
    std::uint32_t idle_seconds() const;

    // Shuts an accepted connection down (with a WARNING line) unless its protocol has been chosen within
    // `limit` of now.
    void set_protocol_deadline(std::chrono::milliseconds limit);

    void add_message_count(unsigned count);
    counter_snapshot counters() const;

    // Whether HTTP requests on this connection must pass the interface port's Host and Origin rule; a
    // local-only listener sets it on the connections it accepts.
    void set_http_host_check(bool on) noexcept { m_http_host_check.store(on); }
    bool http_host_check() const noexcept { return m_http_host_check.load(); }

  protected:
    // On a given pool; `owns_pool` makes stop join its threads.
    connection(service_pool const& pool, bool owns_pool);
    // On a pool of its own named "COMM" whose threads start at the first start.
    explicit connection(unsigned threads);

    // Subclass operations. They take no lock of the connection. Socket operations run on the socket
    // strand (see socket_strand).
    // Called with the query before an outgoing connection resolves it.
    virtual void prepare_connect(resolver_query const& query) {}
    virtual void start_connect(resolver_iterator it) = 0;
    virtual void read_endpoints() = 0;
    virtual void start_handshake(bool client);
    // Writes every buffer completely and in order; completes through handle_socket_write once.
    virtual void start_socket_write(std::vector<stdx::binary> const& buffers, writer_ptr w) = 0;
    // One read of at most buf->size() bytes; completes through handle_read_some.
    virtual void start_read_some(boost::shared_ptr<std::string> buf) = 0;
    virtual void close_socket() = 0;

    void start_socket_write(stdx::binary const& buffer, writer_ptr w);

    // Completions for the subclasses.
    void handle_connect(boost::system::error_code const& ec, resolver_iterator next);
    void handle_handshake(boost::system::error_code const& ec, bool client);
    void handle_read_some(boost::system::error_code const& ec, boost::shared_ptr<std::string> buf,
                          std::size_t bytes_transferred);
    void handle_socket_write(boost::system::error_code const& ec, writer_ptr w);

    boost::asio::io_context::strand& socket_strand() const noexcept { return *m_socket_strand; }
    void set_endpoints(boost::optional<tcp_endpoint> local, boost::optional<tcp_endpoint> remote);
    boost::optional<tcp_endpoint> known_remote() const;

    std::string m_name;
    service_pool m_pool;
    bool m_owns_pool;
    boost::shared_ptr<boost::asio::io_context> m_io_service;
    boost::shared_ptr<boost::asio::io_context::strand> m_socket_strand;

    mutable detail::synced_byte_counter::mutex_type m_counter_mutex;
    detail::synced_byte_counter m_raw_bytes{m_counter_mutex};
    detail::synced_byte_counter m_cooked_bytes{m_counter_mutex};

  private:
    friend class protocol;
    struct shutdown_event;
    struct timer_handler;

    void handle_resolve(boost::system::error_code const& ec, resolver_results results);
    void start_threads(scoped_lock& lock);
    // The shared steps of the two resolve_with and the two start_with forms, once the protocol or the
    // factory is in place.
    void resolve(scoped_lock& lock, resolver_query const& query);
    void start_connected(scoped_lock& lock, bool client);
    void choose_protocol(scoped_lock& lock, std::string& delivered);
    void continue_reading();
    void start_next_read();
    void chunk_decoded(std::size_t bytes);
    bool read_backlog_high() const;
    // Starts the paused read loop again once both backlogs are below their marks.
    void resume_reading_if_drained();
    // Takes the next queued writer and marks it in progress; a queued shutdown instead closes the
    // connection once the output has drained. Empty when the queue is.
    writer_ptr take_next_writer(boost::unique_lock<boostx::mutex<write_queue_type>>& lock);
    // Calls writers, one batch at a time, for as long as each answers before it returns.
    void run_writers(writer_ptr w);
    // Takes one batch of the writer in progress; returns the writer to call now (the same for its next
    // batch, or the next message's), or empty when none may run yet.
    writer_ptr accept_batch(writer_ptr const& w, std::vector<stdx::binary> const& batch);
    void arm_idle_timer(scoped_lock& lock, std::chrono::steady_clock::duration after);
    void on_idle_timer(boost::system::error_code const& ec);
    void on_protocol_deadline(boost::system::error_code const& ec, std::chrono::milliseconds limit);

    mutable boostx::leaf_mutex<tcp_endpoint> m_endpoint_mutex;
    boost::optional<tcp_endpoint> m_local_endpoint;
    boost::optional<tcp_endpoint> m_remote_endpoint;

    mutable mutex_type m_mutex;
    boostx::guarded<unsigned, scoped_lock> m_lazy_threads;
    boostx::guarded<std::shared_ptr<detail::timer_state>, scoped_lock> m_idle_timer;
    boostx::guarded<boost::optional<unsigned>, scoped_lock> m_idle_timeout;
    boostx::guarded<std::shared_ptr<detail::timer_state>, scoped_lock> m_protocol_deadline;
    boostx::guarded<message_processor_factory, scoped_lock> m_factory;
    boostx::guarded<boost::shared_ptr<protocol>, scoped_lock> m_protocol;
    boostx::condition<connection> m_state_changed;
    boostx::guarded<std::shared_ptr<detail::resolver_state>, scoped_lock> m_resolver;
    boostx::guarded<SHUTDOWN_REASON, scoped_lock> m_shutdown_reason{CONNECT_FAILED};
    boostx::guarded<bool, scoped_lock> m_read_paused{false};
    std::atomic<bool> m_ping_pending{false};
    std::atomic<bool> m_read_pause_hint{false};
    std::atomic<std::size_t> m_undecoded{0};
    std::atomic<std::size_t> m_unwritten{0};
    std::atomic<bool> m_http_host_check{false};

    using zlib_mutex_type = boostx::leaf_mutex<zlib>;
    using zlib_lock = zlib_mutex_type::scoped_lock;
    mutable zlib_mutex_type m_zlib_mutex;
    boostx::guarded<std::unique_ptr<zlib_deflate>, zlib_lock> m_deflate;
    boostx::guarded<std::unique_ptr<zlib_inflate>, zlib_lock> m_inflate;
    boostx::guarded<bool, zlib_lock> m_compression_decided{false};

    using write_queue_mutex_type = boostx::mutex<write_queue_type>;
    using write_queue_lock = write_queue_mutex_type::scoped_lock;
    write_queue_mutex_type m_write_queue_mutex;
    boostx::guarded<write_queue_type, write_queue_lock> m_write_queue;
    boostx::guarded<bool, write_queue_lock> m_write_in_progress{false};
    boostx::guarded<bool, write_queue_lock> m_shutdown_queued{false};
    // Bytes waiting for the socket write under way to end (and their total), whether one is under way,
    // whether the writers wait for room (with the writer whose message is half done, if any), and the
    // shutdown that follows once every byte is written (ACTIVE: none).
    boostx::guarded<std::vector<stdx::binary>, write_queue_lock> m_output;
    boostx::guarded<std::size_t, write_queue_lock> m_output_bytes{0};
    boostx::guarded<bool, write_queue_lock> m_socket_busy{false};
    boostx::guarded<bool, write_queue_lock> m_write_stalled{false};
    boostx::guarded<writer_ptr, write_queue_lock> m_stalled_writer;
    boostx::guarded<SHUTDOWN_REASON, write_queue_lock> m_close_after_drain{ACTIVE};

    using counter_lock = detail::synced_byte_counter::mutex_type::scoped_lock;
    boostx::guarded<std::uint32_t, counter_lock> m_messages_in{0};
    boostx::guarded<std::uint32_t, counter_lock> m_messages_out{0};
    boostx::guarded<boost::optional<std::chrono::steady_clock::time_point>, counter_lock> m_last_activity;

    applog::leak_detector<connection> m_leak_detector;
};

} // namespace comm
