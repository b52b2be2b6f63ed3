#pragma once
// The client side of HTTP/1.1 on one outgoing connection. Requests are written in the order submitted
// and each leaves a record in a first-in first-out queue; replies arrive in request order and complete
// the oldest record, whose callback runs when the reply head is in (whole_reply false) or when the whole
// reply is in. Every callback of a written request is called exactly once: by its reply, or with a
// failure reply (status 500) when the connection ends first. The 50th request, or any request or reply
// without keep-alive, is the connection's last.

#include "comm/http_object.hpp"
#include "comm/protocol.hpp"
#include "comm/state.hpp"
#include "stdext/mutex.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <list>

namespace comm {

class protocol_http_client : public protocol, public boost::enable_shared_from_this<protocol_http_client> {
  public:
    using reply_callback = boost::function<void(http_reply const&)>;

    static constexpr std::uint32_t max_requests_per_connection = 50;

    struct callback_record {
        callback_record(reply_callback cb, bool head, bool whole,
                        boost::shared_ptr<two_stage_buffer> stage_two, boost::optional<std::uint32_t> idle)
            : callback(std::move(cb)), whole_reply(whole), second_stage(std::move(stage_two)),
              idle_timeout(idle), reply(head) {}
        reply_callback callback;
        bool whole_reply;
        boost::shared_ptr<two_stage_buffer> second_stage;
        boost::optional<std::uint32_t> idle_timeout;
        http_reply reply;
        bool head_done = false;
    };

    // The endpoint of an HTTP client connection; told when the connection may take its next request.
    class connection_state : public state {
      public:
        // After a reply head on a connection that stays open; `pending` requests are still outstanding.
        virtual void trigger_next_message(unsigned pending);
    };

    protocol_http_client(strand_ptr strand, boost::shared_ptr<message_processor> const& processor,
                         boost::shared_ptr<connection> const& conn);
    ~protocol_http_client() override;

    using protocol::send_call;
    protocol_type type() const override { return HTTP; }
    bool send_notification(json::string const& kind, json::value const& data, applog::log_level level,
                           bool with_ping) override;
    bool ping(bool request) override;
    void close() override;
    // Both take ownership of the callback and throw std::logic_error "not implemented".
    void send_call(json::string const& method, json::object const& args, call_callback_base* callback,
                   applog::log_level level) override;
    void send_call_raw(json::value const& id, json::string const& method, json::object const& args,
                       call_callback_base* callback, applog::log_level level, bool with_ping) override;

    // Writes the request and queues its record; never throws for a missing or refusing connection (the
    // callback gets a failure reply at once instead).
    void submit(http_request const& request, reply_callback callback, bool whole_reply,
                boost::optional<std::uint32_t> idle_timeout);
    bool is_idle() const;

  protected:
    void process_some(std::string& data) override;

  private:
    using record_ptr = boost::shared_ptr<callback_record>;
    using mutex_type = boostx::mutex<protocol_http_client>;
    using lock_type = mutex_type::scoped_lock;

    mutable mutex_type m_pending_mutex;
    boostx::guarded<std::list<record_ptr>, lock_type> m_pending;
    std::atomic<bool> m_close{false};
    boostx::guarded<std::uint32_t, lock_type> m_request_count{0};
};

} // namespace comm
