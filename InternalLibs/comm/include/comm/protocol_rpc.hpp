#pragma once
// The RPC layer shared by the JSON and AMF3 protocols: calls {type 1, id, method, args}, replies
// {type 2, id, code, data or error}, notifications {type 3, kind, data}, call statuses {type 4, id,
// data}; an object with no members is a ping request and null a ping reply.
//
// Outgoing calls get ids from a counter starting at 0 and wait in the call map until their replies;
// destroying the protocol completes every pending call with {code 7, error "connection closed"}.
// Incoming messages are read member by member while they are still being decoded and dispatched as
// soon as their payload member begins.

#include "comm/protocol.hpp"

#include "json/amf3.hpp"
#include "json/puller.hpp"
#include "json/pusher.hpp"
#include "json/value.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>

namespace json {
struct decoder_input_type;
}

namespace comm {

// The call-id counter: next() returns the current value and adds 1; the first value is 0.
template <class T> class serially_numbered_handle {
  public:
    T next() {
        lock_type lock(m_mutex);
        return m_value(lock)++;
    }

  private:
    using mutex_type = boostx::mutex<serially_numbered_handle>;
    using lock_type = typename mutex_type::scoped_lock;
    mutex_type m_mutex;
    boostx::guarded<T, lock_type> m_value{T(0)};
};

class protocol_rpc : public protocol, public boost::enable_shared_from_this<protocol_rpc> {
  public:
    enum message_type : int { CALL = 1, REPLY = 2, NOTIFICATION = 3, CALL_STATUS = 4 };
    using call_map_type = std::map<json::value, boost::shared_ptr<call_callback_base>>;

    // Received calls and notifications whose decoded input passes this fail as malformed input (the
    // maxMessageSize this side announces); replies are not capped, large data arrives as a stream.
    static constexpr std::size_t max_received_message = 16 * 1024 * 1024;

    protocol_rpc(strand_ptr strand, boost::shared_ptr<message_processor> const& processor,
                 boost::shared_ptr<connection> const& conn);
    ~protocol_rpc() override;

    using protocol::send_call;
    bool send_notification(json::string const& kind, json::value const& data, applog::log_level level,
                           bool with_ping) override;
    bool ping(bool request) override;
    void close() override;
    void send_call(json::string const& method, json::object const& args, call_callback_base* callback,
                   applog::log_level level) override;
    // Throws std::logic_error "duplicate call id" and comm::connection_failure "call failed".
    void send_call_raw(json::value const& id, json::string const& method, json::object const& args,
                       call_callback_base* callback, applog::log_level level, bool with_ping) override;

    // How write_message queues a message: a reply sets replied() once queued; with a ping, a ping request
    // goes out in front of it.
    struct write_options {
        bool is_reply = false;
        bool with_ping = false;
    };
    // Queue one message; false when no connection takes it.
    virtual bool write_message(json::value_puller const& message, write_options options) = 0;
    virtual bool push_message(json::value_pusher const& message, bool is_reply) = 0;
    // The encoded bytes of a ping request (true) or reply (false).
    virtual json::string ping_message(bool request) const = 0;

    // One member of a message held whole, in wire order.
    using whole_member = json::amf3_member;
    // Queues a message whose members are held whole, written at once into one buffer; false when no
    // connection takes it. Where only the streaming encoder gives this message's exact bytes it goes
    // through write_message. Replies made while this protocol's input is decoded, on the decoding
    // thread, are gathered and queued together when the read is decoded (or once they pass
    // gather_limit bytes); every other message queues the gathered ones first, so messages keep the
    // order in which they were queued.
    bool write_whole(std::initializer_list<whole_member> members, bool is_reply);
    static constexpr std::size_t gather_limit = 16 * 1024;

    // Set once a reply has passed in either direction; notifications and pings wait for it.
    bool replied() const noexcept { return m_replied.load(); }

    // The reader's entry: each decoded top-level value, while it is still being decoded.
    struct message_handler {
        boost::weak_ptr<protocol_rpc> proto;
        void operator()(json::value_pusher const& message) const;
    };

    struct reader_state;
    struct rpc_handler;

  protected:
    void set_replied() noexcept { m_replied.store(true); }
    // Whether the message being decoded is a reply (set by the reader once its type is known).
    bool current_message_is_reply() const noexcept { return m_current_is_reply; }
    void begin_message() noexcept { m_current_is_reply = false; }

    // The decoder of one message, fed a read at a time.
    using message_decoder = std::function<void(json::decoder_input_type&)>;
    // Feeds one read to the message being decoded, then, for each further message in it, passes over
    // what `skip` allows between messages and lets `whole` take the message when it lies complete in the
    // read (true: taken, the position after it), else starts a decoder made by `start`. A received call
    // or notification of more than max_received_message bytes fails the read. Returns how many messages
    // began in this read.
    unsigned decode_messages(std::string& data, std::function<void(json::decoder_input_type&)> const& skip,
                             std::function<message_decoder()> const& start,
                             std::function<bool(json::decoder_input_type&)> const& whole = nullptr);
    // Reads a message decoded whole, as the reader reads one whose members all arrive at once.
    void handle_whole(json::object const& message);
    // Drops the decoder of a message still being decoded.
    void drop_decoder() noexcept { m_decoder = nullptr; }

    // Appends the exact bytes of a whole message; false where only the streaming encoder writes them.
    virtual bool encode_whole(std::string& out, std::initializer_list<whole_member> members) const = 0;
    // Queues the gathered replies, then calls f (which queues its own message) under the same lock.
    template <class F> auto after_gathered(F f) {
        gather_mutex::scoped_lock lock(m_gather_mutex);
        flush_gathered(lock);
        return f();
    }

  private:
    friend struct rpc_handler;
    void handle_reply(reader_state& st);
    void handle_status(reader_state& st);
    void handle_call(reader_state& st);
    void handle_notification(reader_state& st);

    // Replies gathered while a read is decoded.
    struct gathered_replies {
        // The thread that decodes, while it does and may gather; none otherwise.
        std::thread::id decoding_thread;
        std::string bytes;
        unsigned messages = 0;
    };
    using gather_mutex = boostx::mutex<gathered_replies>;
    void begin_gathering();
    void end_gathering();
    void flush_gathered(gather_mutex::scoped_lock& lock);
    struct gathering_scope;

    gather_mutex m_gather_mutex;
    boostx::guarded<gathered_replies, gather_mutex::scoped_lock> m_gathered;
    std::atomic<bool> m_replied{false};
    // The reader of the message being decoded (strand only).
    boost::weak_ptr<reader_state> m_current_reader;
    bool m_current_is_reply = false;
    message_decoder m_decoder;
    std::size_t m_message_bytes = 0;
    serially_numbered_handle<long long> m_call_ids;
    using call_map_mutex = boostx::mutex<call_map_type>;
    call_map_mutex m_calls_mutex;
    boostx::guarded<call_map_type, call_map_mutex::scoped_lock> m_calls;
};

} // namespace comm
