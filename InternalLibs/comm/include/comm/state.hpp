#pragma once
// The RPC endpoint: the object behind one RPC conversation. It receives calls and notifications,
// dispatches each call to a method handler (lookup_method), answers through the call's context, and
// sends notifications and outgoing calls to the other side. It either owns a protocol (set_protocol) or
// is the child of parent endpoints that relay for it (set_parent); never both.
//
// Received calls of one connection run one at a time on the protocol's strand. A handler's exception
// becomes an error reply: comm::exception unchanged, the standard families by the conversion table of
// dispatch_call. call_sync blocks its caller until the reply arrives on the protocol's strand, so it
// must never be called on a thread that runs that strand.

#include "applog/leak_detector.hpp"
#include "applog/level.hpp"
#include "comm/call_context.hpp"
#include "comm/exception.hpp"
#include "comm/protocol.hpp"
#include "stdext/mutex.hpp"

#include "json/puller.hpp"
#include "json/pusher.hpp"
#include "json/value.hpp"

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/weak_ptr.hpp>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace boostx {

// One value handed from a producer's callbacks to a waiting consumer. wait() returns empty at once when
// every callback is gone without delivering.
template <class T> class cross_thread_copy {
    struct record {
        std::mutex mutex;
        std::condition_variable cond;
        boost::optional<T> value;
        std::weak_ptr<record> handle;
        bool callbacks_gone = false;
    };
    struct handle_owner {
        std::shared_ptr<record> rec;
        ~handle_owner() {
            std::lock_guard<std::mutex> lock(rec->mutex);
            if (!rec->value) rec->callbacks_gone = true;
            rec->cond.notify_all();
        }
    };

  public:
    class callback_type {
      public:
        explicit callback_type(std::shared_ptr<handle_owner> h) : m_handle(std::move(h)) {}
        void operator()(T const& v) const {
            auto& rec = *m_handle->rec;
            std::lock_guard<std::mutex> lock(rec.mutex);
            rec.value = v;
            rec.cond.notify_all();
        }

      private:
        std::shared_ptr<handle_owner> m_handle;
    };

    cross_thread_copy() : m_record(std::make_shared<record>()) {}

    callback_type get_callback() {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        assert(!m_record->value);
        auto owner = m_owner.lock();
        if (!owner) {
            owner = std::make_shared<handle_owner>();
            owner->rec = m_record;
            m_owner = owner;
            m_record->callbacks_gone = false;
        }
        return callback_type(owner);
    }

    boost::optional<T> wait() {
        std::unique_lock<std::mutex> lock(m_record->mutex);
        m_record->cond.wait(lock, [&] { return available(); });
        return m_record->value;
    }

    boost::optional<T> timed_wait(boost::posix_time::time_duration d) {
        std::unique_lock<std::mutex> lock(m_record->mutex);
        m_record->cond.wait_for(lock, std::chrono::microseconds(d.total_microseconds()),
                                [&] { return available(); });
        return m_record->value;
    }

  private:
    bool available() const { return m_record->value || m_record->callbacks_gone || m_owner.expired(); }

    std::shared_ptr<record> m_record;
    std::weak_ptr<handle_owner> m_owner;
};

} // namespace boostx

namespace comm {

class state : public message_processor, public boost::enable_shared_from_this<state> {
  public:
    using method_handler = boost::function<json::value_puller(state&, json::object const&)>;
    using status_function = boost::function<bool(json::value const&)>;
    using reply_handler = boost::function<void(json::object const&)>;

    struct child_parameters {
        std::int32_t protocolVersion = 1;
        std::int32_t maxMessageType = 4;
        std::uint32_t maxMessageSize = 16 * 1024 * 1024;
        std::string idString;
    };

    struct state_set_type;

    explicit state(applog::log_level level = applog::log_level::info);
    ~state() override;

    void set_protocol(boost::shared_ptr<protocol> const& p) override;
    void set_parent(boost::shared_ptr<state> const& parent);

    void connection_established() override {}
    void shutdown_requested() override {}
    void connection_shutdown() override {}
    void begin_call(json::string const& method, json::object_pusher const& args,
                    call_context& context) override;
    void begin_notification(json::string const& kind, json::value_pusher const& data) override;
    virtual void notify_children(std::string const& kind, json::value const& data,
                                 std::set<boost::shared_ptr<state>> const& children);
    virtual json::value_puller dispatch_call(json::string const& method, json::object const& args,
                                             status_function const& status);
    virtual method_handler lookup_method(json::string const& method, json::object const& args);
    virtual void process_call(json::string const& method, json::object const& args, call_context& context);
    virtual void process_notification(json::string const& kind, json::value const& data);

    json::object get_parameters() const;
    json::value negotiate_parameters(json::object const& request);
    // A copy: a later "version" call may replace the text.
    std::string remoteIdString() const;
    std::string const& name() const noexcept { return m_name; }

    bool notify(std::string const& kind, json::value const& data);
    void notify_post(std::string const& kind, json::value const& data);
    // Every registered endpoint of class T: directly when it has a protocol, else through one
    // notify_children call per live parent.
    template <class T> static void notify_class(std::string const& kind, json::value const& data);

    // Outgoing calls. call_raw hands the reply (final true) and statuses (final false) to f on the
    // protocol's strand; throws comm::connection_failure "protocol not available" without a protocol.
    void call_raw(json::string const& method, json::object const& args,
                  boost::function<void(bool, json::object_pusher&)> f, applog::log_level level);
    // The complete reply message reaches the handler.
    void call_async(json::string const& method, json::object const& args, reply_handler handler,
                    applog::log_level level = applog::log_level::info);
    // Waits for the reply: its "data", or the comm::exception of its code; comm::call_timeout when
    // nothing arrives in time. Never call it on the protocol's strand.
    json::value call_sync(json::string const& method, json::object const& args,
                          boost::optional<boost::posix_time::time_duration> timeout = boost::none,
                          applog::log_level level = applog::log_level::info);
    // The reply's data as a puller that can be read while it still arrives.
    json::value_puller call_sync_pull(json::string const& method, json::object const& args,
                                      boost::optional<boost::posix_time::time_duration> timeout = boost::none,
                                      applog::log_level level = applog::log_level::info);

    // Sends a status of the call the calling thread runs; false outside a call or when the call cannot
    // carry statuses.
    static bool send_call_status(json::value const& value);
    // Whether the calling thread runs a call of exactly this endpoint.
    static bool in_call(boost::shared_ptr<state> const& endpoint);

  private:
    struct final_call;
    struct final_notification;
    void register_self();
    json::value negotiate_child(json::object const& request);
    std::vector<boost::shared_ptr<state>> live_parents_or_log(char const* what, bool& ok);

    std::string m_name;
    applog::log_level m_log_level;
    using mutex_type = boostx::mutex<child_parameters>;
    using lock_type = mutex_type::scoped_lock;
    mutable mutex_type m_mutex;
    using parent_set = std::set<boost::weak_ptr<state>, boost::owner_less<boost::weak_ptr<state>>>;
    boostx::guarded<parent_set, lock_type> m_parents;
    boostx::guarded<child_parameters, lock_type> m_child_parameters;
    boost::shared_ptr<state_set_type> m_state_set;
    bool m_registered = false;
    boost::weak_ptr<state> m_self;
    applog::leak_detector<state> m_leak_detector;

  public:
    // The registry walk behind notify_class: every live endpoint for which `is_target` holds.
    static void notify_matching(bool (*is_target)(state const&), std::string const& kind,
                                json::value const& data);
};

template <class T> void state::notify_class(std::string const& kind, json::value const& data) {
    notify_matching([](state const& s) { return dynamic_cast<T const*>(&s) != nullptr; }, kind, data);
}

} // namespace comm
