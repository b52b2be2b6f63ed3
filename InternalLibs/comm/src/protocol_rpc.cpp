/*
 * Turns decoded objects into calls, replies, notifications and call statuses, and sends the same
 * kinds of message the other way. A read enters through decode_messages; members gather in a
 * reader_state, from the range handler as they stream in or from handle_whole at once, and
 * dispatch hands the message on when what its type needs is there. An incoming call gets an
 * rpc_context that carries its answer back, while an outgoing call leaves its callback in m_calls
 * under its id until the reply comes or the protocol is destroyed. Replies made on the decoding
 * thread collect in m_gathered and go out in one write, ahead of whatever is queued after them.
 */
#include "comm/protocol_rpc.hpp"

#include "applog/assert.hpp"
#include "applog/current_exception.hpp"
#include "applog/logger.hpp"
#include "comm/buffer.hpp"
#include "comm/call_context.hpp"
#include "comm/connection.hpp"
#include "comm/exception.hpp"
#include "comm/rpc_keys.hpp"
#include "log_format.hpp"
#include "json/decoder_input.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/optional.hpp>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace comm {

namespace detail {

// The reply channel of a call received over RPC: one reply or error, then the link is dropped; a call
// left unanswered while the protocol lives is answered with call_interrupted.
class rpc_context : public call_context::internal {
  public:
    rpc_context(boost::shared_ptr<protocol_rpc> const& p, json::value id)
        : m_protocol(p), m_id(std::move(id)) {}

    // Does nothing after a reply or error, since those have emptied m_protocol and the lock yields
    // null. Sending may throw, and an exception that left a destructor would end the process, so
    // it is swallowed here.
    ~rpc_context() override {
        if (auto p = m_protocol.lock()) {
            try {
                send_error(*p, call_interrupted());
            } catch (...) {
            }
        }
    }

    json::value id() const override { return m_id; }

    // The link is kept, so a call can send several statuses before its reply. Returns false when
    // the protocol is gone or its message type limit lies below CALL_STATUS.
    bool status(json::value_puller const& value) override {
        auto p = linked_for_status();
        if (!p) return false;
        // The count given up front must match the three members that follow; the none after them
        // ends the object.
        json::object_puller msg{boost::optional<std::size_t>(3)};
        msg.push_back(keys::type(), json::value_puller(protocol_rpc::CALL_STATUS));
        msg.push_back(keys::id(), json::value_puller(m_id));
        msg.push_back(keys::data(), value);
        msg.push_back(boost::none);
        return p->write_message(json::value_puller(msg), {});
    }

    // The object goes to push_message while still empty, and its members are then pushed through
    // the encoder attached to it. The result is therefore known before the content, and the
    // members are pushed even when it is false.
    bool status(json::value_pusher const& value) override {
        auto p = linked_for_status();
        if (!p) return false;
        json::object_pusher msg{boost::optional<std::size_t>(3)};
        bool const queued = p->push_message(json::value_pusher(msg), false);
        msg(json::member_pusher(keys::type(),
                                json::value_pusher(static_cast<long long>(protocol_rpc::CALL_STATUS))));
        msg(json::member_pusher(keys::id(), json::value_pusher(m_id)));
        msg(json::member_pusher(keys::data(), value));
        msg();
        return queued;
    }

    // Taking the link makes a second reply or error a logged no-op. An integer result such as 7 is
    // at hand, so it goes through write_whole and may join the gathered replies; a string goes the
    // streaming way below.
    void reply(json::value_puller const& result) override {
        auto p = take_link();
        if (!p) return;
        if (auto whole = held_whole(result)) {
            json::value const type(static_cast<long long>(protocol_rpc::REPLY));
            json::value const code(0LL);
            p->write_whole(
                {{keys::type(), type}, {keys::id(), m_id}, {keys::code(), code}, {keys::data(), *whole}},
                true);
            return;
        }
        // The result is pulled by the encoder as it writes, so a producer that fails does so after
        // part of the reply may have been encoded.
        json::object_puller msg{boost::optional<std::size_t>(4)};
        msg.push_back(keys::type(), json::value_puller(protocol_rpc::REPLY));
        msg.push_back(keys::id(), json::value_puller(m_id));
        msg.push_back(keys::code(), json::value_puller(0));
        msg.push_back(keys::data(), result);
        msg.push_back(boost::none);
        p->write_message(json::value_puller(msg), {.is_reply = true});
    }

    // As with the pushed status, the encoder is attached first and the members follow, ending with
    // the empty call that closes the object.
    void reply(json::value_pusher const& result) override {
        auto p = take_link();
        if (!p) return;
        json::object_pusher msg{boost::optional<std::size_t>(4)};
        p->push_message(json::value_pusher(msg), true);
        msg(json::member_pusher(keys::type(),
                                json::value_pusher(static_cast<long long>(protocol_rpc::REPLY))));
        msg(json::member_pusher(keys::id(), json::value_pusher(m_id)));
        msg(json::member_pusher(keys::code(), json::value_pusher(0LL)));
        msg(json::member_pusher(keys::data(), result));
        msg();
    }

    void error(comm::exception const& e) override {
        auto p = take_link();
        if (!p) return;
        send_error(*p, e);
    }

  private:
    // Locks the link without giving it up, unlike take_link, because the reply is still to come.
    boost::shared_ptr<protocol_rpc> linked_for_status() {
        auto p = m_protocol.lock();
        if (!p) {
            APPLOG(applog::log_level::warning) << "rpc_context: protocol not available";
            return p;
        }
        if (p->maxMessageType() < protocol_rpc::CALL_STATUS) {
            APPLOG(applog::log_level::info) << "rpc_context: call status not sent";
            return {};
        }
        return p;
    }

    // Empties the link before anything is written, so a write that throws cannot lead to a second
    // answer from the destructor. The returned pointer keeps the protocol alive during the write.
    boost::shared_ptr<protocol_rpc> take_link() {
        auto p = m_protocol.lock();
        m_protocol.reset();
        if (!p) APPLOG(applog::log_level::warning) << "rpc_context: protocol not available";
        return p;
    }

    // Resets the link itself because the destructor comes here without take_link. The caller must
    // hold a shared pointer to p for the length of the call.
    void send_error(protocol_rpc& p, comm::exception const& e) {
        m_protocol.reset();
        json::value const type(static_cast<long long>(protocol_rpc::REPLY));
        json::value const code(static_cast<long long>(e.code()));
        json::value const text(json::string(e.what()));
        p.write_whole({{keys::type(), type}, {keys::id(), m_id}, {keys::code(), code}, {keys::error(), text}},
                      true);
    }

    // The value a puller holds whole in memory, or none while any of it is still to be produced (its
    // producer may yet fail, which must cut the message where it breaks).
    static boost::optional<json::value> held_whole(json::value_puller const& v) {
        // Scalars have no parts still to come and are taken as they are. Strings and binaries are
        // left to the streaming path whatever their state.
        switch (v.kind()) {
        case json::kind::null:
        case json::kind::boolean:
        case json::kind::integer:
        case json::kind::real:
            return v.to_value();
        case json::kind::object: {
            // The source must still cover its whole object: if one of two members has already been
            // pulled, position() is no longer begin() and the result is none, as a copy of the
            // object would bring that member back.
            auto const* src = v.get<json::object_puller>().direct_source();
            if (src && src->position() == src->object().begin() && src->end() == src->object().end())
                return json::value(src->object());
            return boost::none;
        }
        case json::kind::array: {
            // The same test as for objects: an array counts as held when nothing has been pulled
            // from it and its range is the full one.
            auto const* src = v.get<json::array_puller>().direct_source();
            if (src && src->position() == src->array().begin() && src->end() == src->array().end())
                return json::value(src->array());
            return boost::none;
        }
        case json::kind::string:
        case json::kind::binary:
            return boost::none;
        }
        return boost::none;
    }

    // Weak, so that a call waiting for its answer does not keep the protocol alive. Empty means
    // that the call has been answered or that the protocol is gone.
    boost::weak_ptr<protocol_rpc> m_protocol;
    json::value m_id;
};

} // namespace detail

namespace {

// Calls f with the value once the streamed value is complete (at once when it already is).
void when_complete(json::value_pusher const& v, std::function<void(json::value const&)> f) {
    // For a complete value f runs before this function returns, so a caller may use its effect at
    // once; otherwise f runs later, from the stream's final handler.
    if (v.is_complete()) {
        f(v.to_value());
        return;
    }
    v.visit([&](auto const& p) {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, json::string_pusher> || std::is_same_v<P, json::binary_pusher> ||
                      std::is_same_v<P, json::array_pusher> || std::is_same_v<P, json::object_pusher>) {
            // The visited pusher is const, so the handler is set through a copy. f is captured by
            // value because it outlives this call.
            P copy = p;
            copy.set_final_handler([f](typename P::final_type const& final) { f(json::value(final)); });
        }
    });
}

// Logs the exception being handled; one of another kind than std::exception and boost::exception (a
// thread interruption, for one) goes on up.
void log_callback_exception(std::string const& name, char const* what_text) {
    // Must be called from within a catch block: both the text and the bare throw refer to the
    // exception in flight, and a throw without one ends the process.
    std::optional<std::string> const text = applog::current_exception_what();
    if (!text) throw;
    APPLOG(applog::log_level::warning) << name << what_text << *text;
}

} // namespace

// ----- reading -----------------------------------------------------------------------------------------

struct protocol_rpc::reader_state {
    // Set by message_handler for streamed messages; handle_whole leaves it empty and passes the
    // protocol directly.
    boost::weak_ptr<protocol_rpc> proto;
    // Unset until the member has arrived complete; dispatch decides by which of these optionals
    // are filled.
    boost::optional<long long> type;
    boost::optional<json::value> id;
    boost::optional<json::value> method;
    boost::optional<json::string> kind;
    boost::optional<long long> code;
    // Kept as a pusher so that the processor can take the arguments while they are still arriving.
    boost::optional<json::value_pusher> args;
    boost::optional<json::value_pusher> data;
    boost::optional<json::string> error;
    boost::optional<json::value> key;
    // Payload that stands in for data in a reply or status, and for method and args in a call.
    boost::optional<json::value_pusher> enc;
    // Still true at the end of an object without members, which dispatch takes for a ping.
    bool nothing_received = true;
    // Once set, further members of the message are ignored and the range handler releases the
    // pushers.
    bool done = false;

    // The member pushers belong to the object whose range handler holds this state; keeping them past
    // the dispatch would make the object own itself.
    void release() {
        args.reset();
        data.reset();
        enc.reset();
        proto.reset();
    }
};

// Range handler of a message object. The state is shared because copies of the handler and the
// closures made in take all work on the same one.
struct protocol_rpc::rpc_handler {
    boost::shared_ptr<reader_state> st;

    // The guard runs after read also when read throws, so a message refused by dispatch, which
    // sets done first, gives up its pushers too.
    void operator()(stdx::forward_iterator<json::member_pusher> first,
                    stdx::forward_iterator<json::member_pusher> last) const {
        struct release_when_done {
            reader_state& s;
            ~release_when_done() {
                if (s.done) s.release();
            }
        } guard{*st};
        read(first, last);
    }

    void read(stdx::forward_iterator<json::member_pusher> first,
              stdx::forward_iterator<json::member_pusher> last) const {
        reader_state& s = *st;
        if (s.done) return;
        auto p = s.proto.lock();
        if (!p) return;
        // An empty range is how the object reports its end.
        bool const ended = first == last;
        // The whole batch is taken before dispatch looks, so the order of members within a batch
        // makes no difference.
        for (; first != last; ++first)
            take(st, *p, *first);
        dispatch(s, *p, ended);
    }

    // A key against a literal, sizes first (every call compares each member's key several times).
    template <std::size_t N> static bool key_is(std::string const& k, char const (&text)[N]) noexcept {
        // N counts the terminating null: for "id" it is 3, so the key must have 2 bytes and 2 are
        // compared. The size test comes first and keeps memcmp within the key.
        return k.size() == N - 1 && std::memcmp(k.data(), text, N - 1) == 0;
    }

    // Keeps what a member says; payload members stay pushers.
    static void take(boost::shared_ptr<reader_state> const& self, protocol_rpc& p,
                     json::member_pusher const& m) {
        // Stores without dispatching. A value that completes later is seen by the next range call,
        // at the latest by the empty one that ends the object.
        reader_state& s = *self;
        s.nothing_received = false;
        std::string const& k = m.first.str();
        if (key_is(k, "type") || key_is(k, "code")) {
            bool const is_type = key_is(k, "type");
            // The closure holds the state by shared pointer, since the value may complete after
            // this call has returned.
            when_complete(m.second, [self, is_type](json::value const& v) {
                (is_type ? self->type : self->code) = v.get<long long>();
            });
        } else if (key_is(k, "id") || key_is(k, "method") || key_is(k, "key")) {
            // A pointer to member picks the field, so one closure serves the three keys.
            auto slot = key_is(k, "id")       ? &reader_state::id
                        : key_is(k, "method") ? &reader_state::method
                                              : &reader_state::key;
            when_complete(m.second, [self, slot](json::value const& v) { (*self).*slot = v; });
        } else if (key_is(k, "kind") || key_is(k, "error")) {
            auto slot = key_is(k, "kind") ? &reader_state::kind : &reader_state::error;
            when_complete(m.second,
                          [self, slot](json::value const& v) { (*self).*slot = v.get<json::string>(); });
        } else if (key_is(k, "args")) {
            s.args = m.second;
        } else if (key_is(k, "data")) {
            s.data = m.second;
        } else if (key_is(k, "enc")) {
            s.enc = m.second;
        } else {
            // An unknown key is skipped but still counts as received: {"x":1} is not a ping and
            // fails at its end for want of a type.
            APPLOG(applog::log_level::warning) << p.log_name() << "unexpected key '" << k << "'";
        }
    }

    // Dispatches the message once what its type needs has arrived; ended: no member follows.
    static void dispatch(reader_state& s, protocol_rpc& p, bool ended) {
        if (s.type) {
            APPLOG(applog::log_level::debug) << p.log_name() << "received message type: " << *s.type;
            // Recorded as soon as the type is known, while the rest of the message may still be on
            // its way.
            p.m_current_is_reply = *s.type == REPLY;
            // Two upper bounds apply: the protocol's own limit, which may be lower, and
            // CALL_STATUS, the last type the switch below handles. done is set before the throw so
            // that the guard releases the state.
            if (*s.type < CALL || *s.type > p.maxMessageType() || *s.type > CALL_STATUS) {
                s.done = true;
                throw std::logic_error("invalid message type");
            }
            switch (static_cast<message_type>(*s.type)) {
            case CALL:
                // A call goes out early when id, method and args are there. One with enc waits for
                // the end, so that its key is found whichever of the two came first; handle_call
                // also sorts out incomplete calls then.
                if ((s.id && s.method && s.args) || ended) p.handle_call(s);
                break;
            case REPLY:
                // With code 0 the reply waits for data, with another code such as 5 for error; enc
                // needs no code at all.
                if (s.id && (s.enc || (s.code && (*s.code == 0 ? bool(s.data) : bool(s.error)))))
                    p.handle_reply(s);
                else if (ended)
                    // A reply that cannot complete its call would leave the caller waiting for ever.
                    throw std::logic_error("invalid message received");
                break;
            // Unlike a reply, a notification or status that ends without its members is dropped
            // with no exception.
            case NOTIFICATION:
                if (s.kind && s.data) p.handle_notification(s);
                break;
            case CALL_STATUS:
                if (s.id && (s.enc || s.data)) p.handle_status(s);
                break;
            }
            return;
        }
        // Without a type nothing can be decided before the end, since the type may be the last
        // member.
        if (!ended) return;
        s.done = true;
        // The empty object is what ping_message(true) writes in the JSON protocol, so it is
        // answered with the reply form of the ping.
        if (s.nothing_received) {
            APPLOG(applog::log_level::info) << p.log_name() << "ping received";
            p.ping(false);
            return;
        }
        throw std::logic_error("invalid message received");
    }
};

// A message whose members are all at hand is read as the pushed reader reads one whose members arrive
// together: every member, then its dispatch, then, when that did not happen, its end.
void protocol_rpc::handle_whole(json::object const& message) {
    // The state lives just for this call, so it needs neither proto nor a release.
    auto st = boost::make_shared<reader_state>();
    for (auto const& [key, value] : message)
        rpc_handler::take(st, *this, json::member_pusher(key, json::value_pusher(value)));
    // A call with id, method and args is handled by the first dispatch; one with enc, or the empty
    // object of a ping, waits for the second.
    rpc_handler::dispatch(*st, *this, false);
    if (!st->done) rpc_handler::dispatch(*st, *this, true);
}

// Replies made while a read is decoded go out together when it is decoded, also when decoding fails
// (before the connection's shutdown is queued).
struct protocol_rpc::gathering_scope {
    protocol_rpc& p;
    explicit gathering_scope(protocol_rpc& proto) : p(proto) { p.begin_gathering(); }
    ~gathering_scope() {
        try {
            // May throw while another exception is already unwinding the read, so the failure is
            // logged here instead of leaving the destructor.
            p.end_gathering();
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning) << p.log_name() << "replies not queued: " << e.what();
        }
    }
    // A copy would end the gathering twice.
    gathering_scope(gathering_scope const&) = delete;
    gathering_scope& operator=(gathering_scope const&) = delete;
};

void protocol_rpc::begin_gathering() {
    // A deflated stream ends every message with a flush of its own: its replies go one by one.
    auto c = get_connection();
    if (!c || c->using_compression()) return;
    gather_mutex::scoped_lock lock(m_gather_mutex);
    // Just the replies made on this thread are gathered. Those from other threads have no read to
    // wait for and are queued at once by write_whole.
    m_gathered(lock).decoding_thread = std::this_thread::get_id();
}

// The default thread id matches no running thread, so gathering is off before the lock is let go.
// If begin_gathering returned early, the flush finds no messages and does nothing.
void protocol_rpc::end_gathering() {
    gather_mutex::scoped_lock lock(m_gather_mutex);
    m_gathered(lock).decoding_thread = std::thread::id();
    flush_gathered(lock);
}

// The lock is passed in because the caller must already hold it, which keeps the flush and what
// the caller queues next in order.
void protocol_rpc::flush_gathered(gather_mutex::scoped_lock& lock) {
    auto& g = m_gathered(lock);
    if (g.messages == 0) return;
    std::string bytes;
    // Bytes and count are cleared before the write is queued, so a failure or a missing connection
    // cannot send the same replies again later.
    bytes.swap(g.bytes);
    unsigned const messages = g.messages;
    g.messages = 0;
    auto c = get_connection();
    if (!c) return;
    try {
        c->queue_write(writer(detail::binary_writer(stdx::binary(std::move(bytes)))), false, messages);
    } catch (...) {
        // Replies that cannot be queued are lost: the connection ends, so that their calls fail instead
        // of waiting for them.
        c->abort_after_cut_message();
        throw;
    }
}

// Tries three ways in turn: append to the gathered replies, queue a write of its own, or, when
// encode_whole returns false, stream through write_message. For a gathered reply true means
// accepted, not yet queued.
bool protocol_rpc::write_whole(std::initializer_list<whole_member> members, bool is_reply) {
    auto c = get_connection();
    if (!c) return false;
    {
        // Held over both encoding and queueing, so that no other thread's message comes between
        // the flush below and this message.
        gather_mutex::scoped_lock lock(m_gather_mutex);
        auto& g = m_gathered(lock);
        // Calls and notifications are not gathered, even on the decoding thread.
        if (is_reply && g.decoding_thread == std::this_thread::get_id()) {
            // Written straight after the replies gathered before it; taken back if writing fails.
            std::size_t const before = g.bytes.size();
            bool written = false;
            try {
                written = encode_whole(g.bytes, members);
            } catch (...) {
                // If 120 bytes were gathered and encoding throws after adding 30, the buffer goes
                // back from 150 to 120, so the earlier replies stay whole.
                g.bytes.resize(before);
                throw;
            }
            if (written) {
                ++g.messages;
                set_replied();
                // Bounds the memory a long read full of small calls can take up, at the price of a
                // further write.
                if (g.bytes.size() >= gather_limit) flush_gathered(lock);
                return true;
            }
            // Removes what a declined encoding may have left, before the message is streamed
            // instead.
            g.bytes.resize(before);
        } else {
            std::string bytes;
            if (encode_whole(bytes, members)) {
                // Replies gathered before this message go first. Encoding is done by then, so a
                // value that cannot be encoded leaves them untouched.
                flush_gathered(lock);
                bool const queued =
                    c->queue_write(writer(detail::binary_writer(stdx::binary(std::move(bytes)))), false);
                if (queued && is_reply) set_replied();
                return queued;
            }
        }
    }
    // Reached with the gathering lock released, because write_message waits its own turn through
    // after_gathered.
    json::object_puller msg{boost::optional<std::size_t>(members.size())};
    for (auto const& m : members)
        msg.push_back(m.key, json::value_puller(m.value));
    msg.push_back(boost::none);
    return write_message(json::value_puller(msg), {.is_reply = is_reply});
}

// Returns the number of messages begun in this read: one that holds the tail of a message, a
// complete one and the start of another gives 2. An unfinished message stays in m_decoder for the
// next read.
unsigned protocol_rpc::decode_messages(std::string& data,
                                       std::function<void(json::decoder_input_type&)> const& skip,
                                       std::function<message_decoder()> const& start,
                                       std::function<bool(json::decoder_input_type&)> const& whole) {
    // Declared first so that it is destroyed last, after decoding has ended or thrown.
    gathering_scope gathering(*this);
    json::decoder_input_type in(data);
    unsigned count = 0;
    auto feed = [&] {
        auto const begin = in.pos;
        // Taken before decoding because the decoder clears in.data when it uses up the input, and
        // then in.pos no longer tells how far it came. With 100 bytes left, stopping after 30 adds
        // 30, and running out adds 100.
        std::size_t const remaining = static_cast<std::size_t>(data.cend() - in.pos);
        m_decoder(in);
        m_message_bytes += in.data ? static_cast<std::size_t>(in.pos - begin) : remaining;
        // Checked after each portion, so an endless message is stopped without waiting for its
        // end. A message of exactly the maximum passes, and replies are exempt.
        if (m_message_bytes > max_received_message && !current_message_is_reply())
            throw std::runtime_error("message exceeds the maximum message size");
    };
    // A decoder left over from the last read means that this one starts in the middle of a
    // message.
    if (m_decoder) feed();
    while (in.data) {
        // Input left over means that the previous message has ended, so its decoder is dropped; if
        // only blanks follow, the next read then starts afresh.
        m_decoder = nullptr;
        if (skip) skip(in);
        if (in.pos == in.data->cend()) break;
        begin_message();
        m_message_bytes = 0;
        ++count;
        // whole either takes the message and moves in.pos past it, or returns false with the
        // position unchanged so that the streaming decoder starts at the same byte.
        if (whole && whole(in)) continue;
        m_decoder = start();
        feed();
    }
    return count;
}

void protocol_rpc::message_handler::operator()(json::value_pusher const& message) const {
    auto p = proto.lock();
    if (!p) return;
    if (message.is_null()) {
        APPLOG(applog::log_level::debug) << p->log_name() << "null received -- ping reply";
        return;
    }
    if (!message.is_type<json::object_pusher>()) throw std::logic_error("object expected");
    auto st = boost::make_shared<reader_state>();
    st->proto = p;
    // Lets the destructor release the pushers of a message that was cut off halfway.
    p->m_current_reader = st;
    json::object_pusher obj = message.get<json::object_pusher>();
    // From here on members reach rpc_handler as they are decoded.
    obj.set_range_handler(rpc_handler{st});
}

// A missing or null id throws, as there is nothing to address an answer to; other defects are
// answered with malformed_call, and reading goes on.
void protocol_rpc::handle_call(reader_state& st) {
    st.done = true;
    if (!st.id || st.id->is_null()) throw std::logic_error("null call id");
    // If the processor lets go of the context without answering, the rpc_context destructor sends
    // call_interrupted.
    call_context ctx(boost::make_shared<detail::rpc_context>(shared_from_this(), *st.id));
    if (st.method && st.method->is_type<json::string>() && st.args &&
        st.args->is_type<json::object_pusher>()) {
        m_processor->begin_call(st.method->get<json::string>(), st.args->get<json::object_pusher>(), ctx);
        return;
    }
    if (!st.enc || !(st.enc->is_type<json::string_pusher>() || st.enc->is_type<json::binary_pusher>())) {
        ctx.error(malformed_call());
        return;
    }
    stdx::binary key("", 0);
    if (st.key && (st.key->is_type<json::string>() || st.key->is_type<json::binary>())) {
        // A key that fails to decode fails just this call. boost::exception is caught first for
        // its fuller diagnostics, which an exception derived from both kinds would otherwise lose.
        try {
            key = st.key->to_binary();
        } catch (boost::exception const& e) {
            APPLOG(applog::log_level::warning)
                << "failed to decode key: " << boost::diagnostic_information(e);
            ctx.error(malformed_call());
            return;
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning) << "failed to decode key: " << e.what();
            ctx.error(malformed_call());
            return;
        }
    }
    m_processor->begin_enc_call(key, st.enc->get_binary_pusher(json::text_conversion::base64), ctx);
}

// dispatch has made sure that id is set, along with enc or a code and its matching member. An id
// with no waiting call, such as that of a second reply, throws.
void protocol_rpc::handle_reply(reader_state& st) {
    APPLOG(applog::log_level::debug) << m_log_name << "received reply id: " << *st.id;
    set_replied();
    boost::shared_ptr<call_callback_base> callback;
    {
        call_map_mutex::scoped_lock lock(m_calls_mutex);
        auto& calls = m_calls(lock);
        auto it = calls.find(*st.id);
        if (it == calls.end()) {
            st.done = true;
            throw std::logic_error("unexcepted reply");
        }
        // Moved out and erased under the lock but called after it is released, so the callback can
        // send a new call, which takes the same mutex.
        callback = std::move(it->second);
        calls.erase(it);
    }
    // The callback gets a message built anew from the known members: type, id and enc, or type,
    // id, code and either data or error. Its data may still be streaming.
    json::object_pusher msg{boost::optional<std::size_t>(st.enc ? 3 : 4)};
    msg(json::member_pusher(keys::type(), json::value_pusher(static_cast<long long>(REPLY))));
    msg(json::member_pusher(keys::id(), json::value_pusher(*st.id)));
    if (st.enc) {
        msg(json::member_pusher(keys::enc(), *st.enc));
    } else {
        msg(json::member_pusher(keys::code(), json::value_pusher(*st.code)));
        if (*st.code != 0)
            msg(json::member_pusher(keys::error(), json::value_pusher(json::value(*st.error))));
        else
            msg(json::member_pusher(keys::data(), *st.data));
    }
    msg();
    // Set before the callback, so the pushers are released even if log_callback_exception passes
    // an exception on.
    st.done = true;
    APPLOG(applog::log_level::trace) << "reply callback";
    try {
        (*callback)(true, msg);
    } catch (...) {
        log_callback_exception(m_log_name, "exception in reply handler: ");
    }
}

// Works like handle_reply, except that the callback is copied and stays in the map, since further
// statuses and the reply are still to come. It is called with false, where a final reply passes
// true.
void protocol_rpc::handle_status(reader_state& st) {
    APPLOG(applog::log_level::debug) << m_log_name << "received call status id: " << *st.id;
    boost::shared_ptr<call_callback_base> callback;
    {
        call_map_mutex::scoped_lock lock(m_calls_mutex);
        auto& calls = m_calls(lock);
        auto it = calls.find(*st.id);
        if (it == calls.end()) {
            st.done = true;
            throw std::logic_error("unexcepted call status");
        }
        callback = it->second;
    }
    json::object_pusher msg{boost::optional<std::size_t>(3)};
    msg(json::member_pusher(keys::type(), json::value_pusher(static_cast<long long>(CALL_STATUS))));
    msg(json::member_pusher(keys::id(), json::value_pusher(*st.id)));
    msg(json::member_pusher(st.enc ? keys::enc() : keys::data(), st.enc ? *st.enc : *st.data));
    msg();
    st.done = true;
    APPLOG(applog::log_level::trace) << "call status callback";
    try {
        (*callback)(false, msg);
    } catch (...) {
        log_callback_exception(m_log_name, "exception in call status handler: ");
    }
}

void protocol_rpc::handle_notification(reader_state& st) {
    st.done = true;
    // Until set_replied has been called for a reply sent or received, notifications are dropped
    // without an error; send_notification keeps to the same rule.
    if (!replied()) {
        APPLOG(applog::log_level::info) << m_log_name << "not ready for notification: " << *st.kind;
        return;
    }
    m_processor->begin_notification(*st.kind, *st.data);
}

// ----- sending -----------------------------------------------------------------------------------------

protocol_rpc::protocol_rpc(strand_ptr strand, boost::shared_ptr<message_processor> const& processor,
                           boost::shared_ptr<connection> const& conn)
    : protocol(std::move(strand), processor, conn, CALL_STATUS) {}

// Waiting calls get a made-up error reply, so their callbacks still learn of the end.
protocol_rpc::~protocol_rpc() {
    if (auto reader = m_current_reader.lock()) reader->release();
    call_map_type pending;
    {
        call_map_mutex::scoped_lock lock(m_calls_mutex);
        // The calls are swapped out so that the callbacks run without the lock.
        pending.swap(m_calls(lock));
    }
    if (pending.empty()) return;
    APPLOG(applog::log_level::info) << m_log_name << "canceling " << pending.size() << " calls";
    for (auto& [id, callback] : pending) {
        json::object_pusher msg{boost::optional<std::size_t>(4)};
        msg(json::member_pusher(keys::type(), json::value_pusher(static_cast<long long>(REPLY))));
        msg(json::member_pusher(keys::id(), json::value_pusher(id)));
        msg(json::member_pusher(keys::code(),
                                json::value_pusher(static_cast<long long>(exception::UNKNOWN_ERROR))));
        msg(json::member_pusher(keys::error(), json::value_pusher(json::value("connection closed"))));
        msg();
        try {
            (*callback)(true, msg);
        } catch (...) {
            // log_callback_exception rethrows kinds it does not know; stopping them here keeps the
            // destructor from throwing and lets the remaining callbacks run.
            try {
                log_callback_exception(m_log_name, "exception in reply handler: ");
            } catch (...) {
            }
        }
    }
}

void protocol_rpc::send_call(json::string const& method, json::object const& args,
                             call_callback_base* callback, applog::log_level level) {
    // Owns the callback in case making the id throws, until send_call_raw takes it over.
    std::unique_ptr<call_callback_base> owned(callback);
    json::value const id(m_call_ids.next());
    send_call_raw(id, method, args, owned.release(), level, false);
}

void protocol_rpc::send_call_raw(json::value const& id, json::string const& method, json::object const& args,
                                 call_callback_base* callback, applog::log_level level, bool with_ping) {
    // Takes ownership first, so each failure below deletes the callback. It is then not called:
    // the caller learns of the failure from the exception.
    boost::shared_ptr<call_callback_base> cb(callback);
    APPLOG_ASSERT(!id.is_null());
    // Held until the callback is in the map: handle_reply needs the same mutex, so a reply
    // arriving on another thread right after the write cannot miss its entry.
    call_map_mutex::scoped_lock lock(m_calls_mutex);
    // A second entry under the same id would leave two calls waiting for one reply.
    if (m_calls(lock).count(id)) throw std::logic_error("duplicate call id");
    json::object msg{message_ordering()};
    msg[keys::args()] = json::value(args);
    msg[keys::method()] = json::value(method);
    msg[keys::id()] = id;
    msg[keys::type()] = json::value(static_cast<long long>(CALL));
    APPLOG(level) << m_log_name << "outgoing call[" << id << "] " << detail::log_format << json::value(msg);
    if (!write_message(json::value_puller(msg), {.with_ping = with_ping}))
        throw connection_failure("call failed");
    // Entered after the message was accepted, so a failed call leaves no entry behind.
    m_calls(lock).emplace(id, std::move(cb));
}

// False means not sent: no reply has passed yet, or write_message found no connection or could not
// queue the message.
bool protocol_rpc::send_notification(json::string const& kind, json::value const& data,
                                     applog::log_level level, bool with_ping) {
    if (!replied()) {
        APPLOG(level) << m_log_name << "not sending notification[" << kind << "]: " << detail::log_format
                      << data;
        return false;
    }
    json::object msg{message_ordering()};
    msg[keys::type()] = json::value(static_cast<long long>(NOTIFICATION));
    msg[keys::kind()] = json::value(kind);
    msg[keys::data()] = data;
    APPLOG(level) << m_log_name << "notification[" << kind << "]: " << detail::log_format << data;
    return write_message(json::value_puller(msg), {.with_ping = with_ping});
}

bool protocol_rpc::ping(bool request) {
    if (!replied()) return false;
    auto c = get_connection();
    if (!c) return false;
    APPLOG(applog::log_level::debug) << m_log_name
                                     << (request ? "sending ping request" : "sending ping reply");
    json::string const bytes = ping_message(request);
    // Goes behind the replies gathered so far instead of overtaking them.
    return after_gathered(
        [&] { return c->queue_write(writer(detail::binary_writer(stdx::binary(bytes))), request); });
}

// The empty action is there for its side effect: it sends out the gathered replies, so that they
// precede the shutdown.
void protocol_rpc::close() {
    // The shutdown is queued outside the gathering lock: a connection that has already failed ends at
    // once and tells its processor, which may write.
    after_gathered([] { return true; });
    if (auto c = get_connection()) c->write_shutdown();
}

} // namespace comm
