#pragma once
// The link between a connection and what it carries. A connection hands every chunk it reads to its
// protocol; the protocol decodes the chunks on its own strand, one at a time and in order, and passes
// what it decodes to its message processor (an RPC endpoint or an HTTP endpoint). Ownership runs one
// way: connection -> protocol -> processor; the back links are weak.

#include "applog/leak_detector.hpp"
#include "applog/level.hpp"
#include "stdext/binary.hpp"
#include "stdext/mutex.hpp"
#include "json/pusher.hpp"
#include "json/value.hpp"

#include <boost/asio/io_context_strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace comm {

class connection;
class message_processor;
class call_context;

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

    // The callback of one pending outgoing call: final is true for the reply (the call is finished),
    // false for an interim call status; the object holds the message.
    struct call_callback_base {
        virtual ~call_callback_base() = default;
        virtual void operator()(bool final, json::object_pusher& message) = 0;
    };
    template <class F> struct call_callback : call_callback_base {
        explicit call_callback(F f) : fn(std::move(f)) {}
        void operator()(bool final, json::object_pusher& message) override { fn(final, message); }
        F fn;
    };

    virtual protocol_type type() const = 0;
    // Sends a notification; false when it was not queued.
    virtual bool send_notification(json::string const& kind, json::value const& data, applog::log_level level,
                                   bool with_ping);
    // Sends a ping request (or, with false, a ping reply); true when it was queued.
    virtual bool ping(bool request) = 0;
    // Ends the connection's writing after the writes already queued.
    virtual void close() = 0;
    // Sends a call under a new id; takes ownership of the callback at once, also when it throws.
    virtual void send_call(json::string const& method, json::object const& args, call_callback_base* callback,
                           applog::log_level level);
    // Sends a call under a given id; the same ownership rule.
    virtual void send_call_raw(json::value const& id, json::string const& method, json::object const& args,
                               call_callback_base* callback, applog::log_level level, bool with_ping);
    template <class F>
    requires(!std::is_convertible_v<F, call_callback_base*>) void send_call(json::string const& method,
                                                                            json::object const& args, F f,
                                                                            applog::log_level level) {
        call_callback_base* callback = new call_callback<F>(std::move(f));
        send_call(method, args, callback, level);
    }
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
    // The same; throws comm::connection_failure "connection not available" once it has gone.
    boost::shared_ptr<connection> connection_ptr() const;

    // This side's parameters for a parameter request: "protocolVersion" (1 before negotiation),
    // "maxMessageType", "maxMessageSize" and, for AMF3, its options.
    json::value get_parameters() const;
    // Validates and applies a peer's parameter request and returns the answer; limits only go down.
    // Throws std::logic_error / std::out_of_range for missing or too small values, changing nothing.
    json::value negotiate_parameters(json::object const& request);
    // Applies the peer's answer to this side's request.
    void set_parameters(json::object const& answer);
    std::string remoteIdString() const;
    int maxMessageType() const;
    std::uint32_t maxMessageSize() const;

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
    // The AMF3 options carried in parameters; the base has none.
    virtual void set_amf3_options(json::object const& /*params*/, bool /*with_chunk*/) {}
    virtual void add_amf3_options(json::object& /*params*/) const {}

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
    // A received call whose arguments may still be arriving. The default refuses every call with
    // comm::method_not_found.
    virtual void begin_call(json::string const& method, json::object_pusher const& args,
                            call_context& context);
    // A received encoded call: answered with comm::malformed_call.
    virtual void begin_enc_call(stdx::binary const& key, json::binary_pusher const& payload,
                                call_context& context);
    // A received notification whose value may still be arriving. The default drops it.
    virtual void begin_notification(json::string const& kind, json::value_pusher const& data);

    // The bound protocol, or empty when none is bound or it has gone. Never throws.
    boost::shared_ptr<protocol> get_protocol() const noexcept { return m_protocol.lock(); }
    // The same; throws comm::connection_failure "protocol not available" when it has gone.
    boost::shared_ptr<protocol> protocol_ptr() const;

  protected:
    boost::weak_ptr<protocol> m_protocol;
};

} // namespace comm
