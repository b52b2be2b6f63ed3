#pragma once
// The link between a connection and what it carries. A connection hands every chunk it reads to its
// protocol; the protocol decodes the chunks on its own strand, one at a time and in order, and passes
// what it decodes to its message processor (an RPC endpoint or an HTTP endpoint). Ownership runs one
// way: connection -> protocol -> processor; the back links are weak.

#include "applog/leak_detector.hpp"
#include "stdext/mutex.hpp"

#include <boost/asio/io_context_strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace comm {

class connection;
class message_processor;

class protocol {
  public:
    // 1 HTTP (server or client), 2 JSON, 3 AMF3; a server connection's choice also yields 0 (none).
    using protocol_type = int;
    static constexpr protocol_type NONE = 0;
    static constexpr protocol_type HTTP = 1;
    static constexpr protocol_type JSON = 2;
    static constexpr protocol_type AMF3 = 3;

    using strand_ptr = boost::shared_ptr<boost::asio::io_context::strand>;

    // The limits of one connection, negotiated by the RPC layer.
    struct protocol_parameters {
        int protocol_version = 0;
        int max_message_type = 0;
        std::uint32_t max_message_size = 16 * 1024 * 1024;
        std::string remote_id_string;
    };

    // The processor must not be empty.
    protocol(strand_ptr strand, boost::shared_ptr<message_processor> const& processor,
             boost::shared_ptr<connection> const& conn, int max_message_type);
    virtual ~protocol();
    protocol(protocol const&) = delete;
    protocol& operator=(protocol const&) = delete;

    virtual protocol_type type() const = 0;
    // Sends a ping request (or, with false, a ping reply).
    virtual void ping(bool request) = 0;
    // Ends the connection's writing after the writes already queued.
    virtual void close() = 0;
    // The connection has ended; tells the processor.
    virtual void connection_shutdown();

    // Hands one read chunk to the protocol's strand and returns; the chunk's bytes are moved out of
    // `data`. Chunks are decoded in the order of these calls. A chunk whose decoding throws is logged,
    // every later chunk is dropped, and the connection ends after its queued writes.
    static void process_some(boost::shared_ptr<protocol> const& self, std::string& data);

    // The strand handler of one chunk.
    struct process_some_handler {
        boost::shared_ptr<protocol> proto;
        boost::shared_ptr<std::string> data;
        void operator()() const;
    };

    // The protocol type of a server connection's first chunk: an upper-case letter gives HTTP, a line
    // feed AMF3, "{" or other white space JSON; anything else, or no byte, gives NONE.
    static protocol_type determine_protocol(std::string const& first_chunk);

    // Creates the protocol object of a type and binds the processor to it. Throws std::logic_error
    // "unknown protocol" for a type that has no protocol class.
    static boost::shared_ptr<protocol> create(protocol_type type, strand_ptr strand,
                                              boost::shared_ptr<message_processor> const& processor,
                                              boost::shared_ptr<connection> const& conn, bool client);

    // The connection, or empty once it has gone.
    boost::shared_ptr<connection> get_connection() const { return m_connection.lock(); }

    // Tells the processor that the connection is up.
    void connection_established() const;
    // Passes a request to end the session to the processor.
    void request_shutdown();
    // Adds decoded messages to the connection's count.
    void add_message_count(unsigned count) const;

    std::string const& log_name() const noexcept { return m_log_name; }
    strand_ptr const& strand() const noexcept { return m_strand; }
    boost::shared_ptr<message_processor> const& processor() const noexcept { return m_processor; }

  protected:
    // Decodes one chunk; runs on the strand.
    virtual void process_some(std::string& data) = 0;

    std::string m_log_name;
    strand_ptr m_strand;
    boost::shared_ptr<message_processor> m_processor;
    boost::weak_ptr<connection> m_connection;
    // Set once decoding a chunk has failed; read and written on the strand only.
    bool read_failed = false;

    using mutex_type = boostx::mutex<protocol>;
    mutable mutex_type m_mutex;
    boostx::guarded<protocol_parameters, mutex_type::scoped_lock> m_parameters;

  private:
    applog::leak_detector<protocol> m_leak_detector;
};

// The endpoint side of the link.
class message_processor {
  public:
    message_processor() = default;
    virtual ~message_processor();
    message_processor(message_processor const&) = delete;
    message_processor& operator=(message_processor const&) = delete;

    // Binds the processor to a protocol; a processor whose protocol still exists cannot be bound again.
    virtual void set_protocol(boost::shared_ptr<protocol> const& p);
    // The connection is up.
    virtual void connection_established() = 0;
    // The connection's owner asks the session to end (a stopping server, for instance).
    virtual void shutdown_requested() = 0;
    // The connection has ended, whether it came up or not.
    virtual void connection_shutdown() = 0;

    // The bound protocol, or empty when none is bound or it has gone. Never throws.
    boost::shared_ptr<protocol> get_protocol() const noexcept { return m_protocol.lock(); }

  protected:
    boost::weak_ptr<protocol> m_protocol;
};

} // namespace comm
