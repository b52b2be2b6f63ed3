/*
 * Implements an RPC endpoint that runs received calls, sends calls and notifications, and
 * negotiates message limits. A state is attached either to a protocol or, as a child, to one or
 * more parent states, which decides where its parameters live and how notifications travel. A
 * received call passes from begin_call through process_call to dispatch_call, which runs the
 * handler found by lookup_method while per-thread data records the current call. Attached states
 * are listed in a shared registry of weak pointers, which notify_matching walks. A state must be
 * owned by a shared_ptr before it is attached, because registration uses shared_from_this.
 */
#include "comm/state.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/id_string.hpp"
#include "comm/rpc_keys.hpp"
#include "log_format.hpp"
#include "json/errors.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread_only.hpp>
#include <boost/thread/tss.hpp>

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace comm {

// ----- registry ----------------------------------------------------------------------------------------

struct state::state_set_type {
    using set_type = std::set<boost::weak_ptr<state>, boost::owner_less<boost::weak_ptr<state>>>;
    using mutex_type = boostx::mutex<state_set_type>;
    mutex_type mutex;
    // Ordering by owner keeps an entry findable after its state has expired, so the destructor can
    // still erase it.
    boostx::guarded<set_type, mutex_type::scoped_lock> states;

    void insert(boost::shared_ptr<state> const& s) {
        mutex_type::scoped_lock lock(mutex);
        states(lock).insert(boost::weak_ptr<state>(s));
    }
};

namespace {

struct registry_holder_tag;
boostx::mutex<registry_holder_tag> registry_holder_mutex;
// Weak, so it is the states that keep the registry alive, through m_state_set. It goes away with
// the last of them, and the next state constructed makes a new one.
boost::weak_ptr<state::state_set_type> current_registry;

// ----- per-thread call state ---------------------------------------------------------------------------

struct thread_state_struct {
    boost::weak_ptr<state> endpoint;
    json::value call_id;
    state::status_function call_status_fn;

    // Records the call on this thread and returns a guard whose destruction clears the record. The
    // guard owns no memory: its deleter just runs end_call on the thread's struct, so it has to be
    // released on the thread that made it. The asserts rule out nesting, so a caller must first
    // know that no call is in progress.
    boost::shared_ptr<void> start_call(boost::weak_ptr<state> const& s, json::value const& id,
                                       state::status_function const& fn) {
        APPLOG_ASSERT(!call_status_fn);
        APPLOG_ASSERT(call_id.is_null());
        APPLOG_ASSERT(!id.is_null());
        APPLOG_ASSERT(endpoint.expired());
        call_status_fn = fn;
        call_id = id;
        endpoint = s;
        return boost::shared_ptr<void>(this, [](thread_state_struct* t) { t->end_call(); });
    }

    void end_call() {
        call_status_fn = state::status_function();
        call_id = json::value();
        endpoint.reset();
    }
};

boost::thread_specific_ptr<thread_state_struct> thread_states;

thread_state_struct& get_thread_state() {
    if (!thread_states.get()) thread_states.reset(new thread_state_struct());
    return *thread_states;
}

// Sends each status value through the call's context.
struct call_status_fn {
    call_context context;
    bool operator()(json::value const& v) const { return context.status(json::value_puller(v)); }
};

// Treats an explicit null like a missing key, so a request may send null for an optional
// parameter.
json::value const* present(json::object const& o, json::string const& key) {
    auto it = o.find(key);
    if (it == o.end() || it->second.is_null()) return nullptr;
    return &it->second;
}

} // namespace

// ----- construction ------------------------------------------------------------------------------------

state::state(applog::log_level level) : m_log_level(level) {
    // One lock covers both the look-up and the replacement, so two states constructed at the same
    // time cannot create two registries.
    boostx::mutex<registry_holder_tag>::scoped_lock lock(registry_holder_mutex);
    m_state_set = current_registry.lock();
    if (!m_state_set) {
        m_state_set = boost::make_shared<state_set_type>();
        current_registry = m_state_set;
    }
}

state::~state() {
    // shared_from_this no longer works during destruction, so the entry is erased through the weak
    // pointer saved by register_self. Because the registry mutex is taken here, the last reference
    // to a registered state must not be dropped while that mutex is held.
    if (m_registered) {
        state_set_type::mutex_type::scoped_lock lock(m_state_set->mutex);
        m_state_set->states(lock).erase(m_self);
    }
    APPLOG(applog::log_level::debug) << m_name << "comm::state destructed";
}

// Cannot be part of the constructor, because shared_from_this needs an owning shared_ptr. Running
// it again, as happens for a second parent, leaves a single entry since the set compares owners.
void state::register_self() {
    auto self = shared_from_this();
    m_self = self;
    m_state_set->insert(self);
    m_registered = true;
}

void state::set_protocol(boost::shared_ptr<protocol> const& p) {
    {
        lock_type lock(m_mutex);
        if (!m_parents(lock).empty()) throw logic_error("protocol or parent already set");
        m_name = p->log_name();
        message_processor::set_protocol(p);
    }
    // Registration waits until m_mutex is released: notify_matching takes the registry mutex first
    // and a state's m_mutex second, and the opposite order here could deadlock.
    register_self();
    APPLOG(applog::log_level::debug) << m_name << "protocol set";
}

// Attaches the state as a child. It may be called again to add further parents, but only the first
// one supplies the initial limits; later parents leave the stored values alone.
void state::set_parent(boost::shared_ptr<state> const& parent) {
    if (get_protocol()) throw logic_error("protocol or parent already set");
    std::ostringstream address;
    address << static_cast<void const*>(this);
    std::string a = address.str();
    if (a.size() > 8) a = a.substr(a.size() - 8);
    // Read before locking, so that this state's m_mutex is not held while the parent takes its
    // own.
    json::object const params = parent->get_parameters();
    {
        lock_type lock(m_mutex);
        if (m_parents(lock).empty()) {
            auto& c = m_child_parameters(lock);
            auto get = [&](json::string const& k) {
                auto it = params.find(k);
                return it == params.end() ? json::value().get<long long>() : it->second.get<long long>();
            };
            c.protocolVersion = static_cast<std::int32_t>(get(keys::protocolVersion()));
            c.maxMessageType = static_cast<std::int32_t>(get(keys::maxMessageType()));
            c.maxMessageSize = static_cast<std::uint32_t>(get(keys::maxMessageSize()));
        }
        m_parents(lock).insert(boost::weak_ptr<state>(parent));
        m_name = "CHILD[" + a + "] ";
    }
    register_self();
    APPLOG(applog::log_level::debug) << m_name << "parent registered";
}

// ----- parameters --------------------------------------------------------------------------------------

json::object state::get_parameters() const {
    if (auto p = get_protocol()) return p->get_parameters().get<json::object>();
    lock_type lock(m_mutex);
    auto const& c = m_child_parameters(lock);
    json::object o;
    o[keys::protocolVersion()] = json::value(c.protocolVersion);
    o[keys::maxMessageType()] = json::value(c.maxMessageType);
    o[keys::maxMessageSize()] = json::value(static_cast<long long>(c.maxMessageSize));
    return o;
}

json::value state::negotiate_parameters(json::object const& request) {
    if (auto p = get_protocol()) return p->negotiate_parameters(request);
    return negotiate_child(request);
}

// Negotiates limits for a state without a protocol. They can only shrink here: with a stored
// maxMessageType of 4, a request for 3 gives 3, and a later request for 5 still gives 3.
// protocolVersion is required and must be at least 1; the other keys are optional.
json::value state::negotiate_child(json::object const& request) {
    json::value const* version = present(request, keys::protocolVersion());
    if (!version) throw logic_error("must specify protocolVersion");
    long long const v = version->get<long long>();
    if (v <= 0) throw logic_error("minimum protocolVersion is 1");
    lock_type lock(m_mutex);
    auto& c = m_child_parameters(lock);
    long long t = c.maxMessageType;
    if (auto m = present(request, keys::maxMessageType())) {
        long long const r = m->get<long long>();
        if (r <= 1) throw logic_error("minimum maxMessageType is 2");
        t = std::min(t, r);
    }
    std::uint32_t s = c.maxMessageSize;
    if (auto m = present(request, keys::maxMessageSize())) {
        long long const r = m->get<long long>();
        if (r <= 255) throw logic_error("minimum maxMessageSize is 256");
        s = std::min(s, static_cast<std::uint32_t>(r));
    }
    std::string id = c.idString;
    if (auto m = present(request, keys::idString())) id = m->get<json::string>().str();
    // Nothing is stored until every value has been read and checked, so a rejected request leaves
    // the old parameters in place.
    c.idString = std::move(id);
    c.protocolVersion = static_cast<std::int32_t>(v);
    c.maxMessageType = static_cast<std::int32_t>(t);
    c.maxMessageSize = s;
    json::object answer;
    answer[keys::protocolVersion()] = json::value(1);
    answer[keys::idString()] = json::value(local_id_string);
    answer[keys::maxMessageType()] = json::value(t);
    answer[keys::maxMessageSize()] = json::value(static_cast<long long>(s));
    return json::value(std::move(answer));
}

std::string state::remoteIdString() const {
    if (auto p = get_protocol()) return p->remoteIdString();
    lock_type lock(m_mutex);
    return m_child_parameters(lock).idString;
}

// ----- received calls ----------------------------------------------------------------------------------

struct state::final_call {
    // A strong reference, so that the state stays alive until the arguments have fully arrived.
    boost::shared_ptr<state> self;
    json::string method;
    call_context context;
    void operator()(json::object const& args) { self->process_call(method, args, context); }
};

struct state::final_notification {
    boost::shared_ptr<state> self;
    json::string kind;
    void operator()(json::value const& v) { self->process_notification(kind, v); }
};

void state::begin_call(json::string const& method, json::object_pusher const& args, call_context& context) {
    json::object_pusher a = args;
    a.set_final_handler(final_call{shared_from_this(), method, context});
}

void state::begin_notification(json::string const& kind, json::value_pusher const& data) {
    final_notification f{shared_from_this(), kind};
    // A value that is already complete is processed at once. Otherwise the four pusher types named
    // below get a final handler, which processes the notification when the last piece is in.
    if (data.is_complete()) {
        f(data.to_value());
        return;
    }
    data.visit([&](auto const& p) {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, json::string_pusher> || std::is_same_v<P, json::binary_pusher> ||
                      std::is_same_v<P, json::array_pusher> || std::is_same_v<P, json::object_pusher>) {
            P copy = p;
            copy.set_final_handler([f](typename P::final_type const& v) mutable { f(json::value(v)); });
        }
    });
}

void state::process_call(json::string const& method, json::object const& args, call_context& context) {
    json::value const id = context.id();
    APPLOG_ASSERT(!id.is_null());
    APPLOG(m_log_level) << m_name << "received call[" << id << "]: " << detail::log_format << method << " "
                        << json::value(args);
    // With a protocol, status values go to the call's context. A child needs a maxMessageType
    // above 3 for that: at 3 the function stays empty and send_call_status returns false.
    status_function status;
    if (get_protocol()) {
        status = call_status_fn{context};
    } else {
        lock_type lock(m_mutex);
        if (m_child_parameters(lock).maxMessageType > 3) status = call_status_fn{context};
    }
    // Declared outside the try block, so the thread still counts as being in this call while the
    // reply or error is sent.
    auto running = get_thread_state().start_call(shared_from_this(), id, status);
    try {
        json::object copy = args;
        json::value_puller result = dispatch_call(method, copy, status_function());
        APPLOG(m_log_level) << m_name << "call reply[" << id << "]: " << detail::log_format << result;
        context.reply(result);
    } catch (exception const& e) {
        APPLOG(applog::log_level::warning) << m_name << "call error[" << id << "]: " << e.what();
        context.error(e);
    }
}

// Finds and runs the handler for a method and translates standard and Boost exceptions into comm
// ones, which lets process_call answer them with a single catch. It also works outside a received
// call, by setting up a call record for the duration.
json::value_puller state::dispatch_call(json::string const& method, json::object const& args,
                                        status_function const& status) {
    try {
        method_handler handler = lookup_method(method, args);
        if (!handler) throw method_not_found("method '" + method.str() + "' was not found");
        boost::shared_ptr<void> temporary;
        auto& ts = get_thread_state();
        if (ts.call_id.is_null()) {
            APPLOG(applog::log_level::debug)
                << m_name << "dispatch_call outside rpc (setting bogus call_state)";
            // The id false is a placeholder that passes the non-null assert and makes in_call
            // report true. Within a received call, temporary stays empty and the outer record is
            // kept along with its status function; the status argument is then unused.
            temporary = ts.start_call(shared_from_this(), json::value(false), status);
        }
        APPLOG(applog::log_level::debug) << m_name << "dispatching call '" << method << "'";
        auto const start = std::chrono::steady_clock::now();
        json::value_puller result = handler(*this, args);
        auto const ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // Slow calls stand out in the log: 250 ms is logged at info, and 1000 ms or more as a
        // warning.
        if (ms < 100)
            APPLOG(applog::log_level::debug) << m_name << "call '" << method << "' complete";
        else
            APPLOG(ms < 1000 ? applog::log_level::info : applog::log_level::warning)
                << m_name << "call '" << method << "' complete (" << ms << "ms)";
        return result;
    } catch (exception const& e) {
        APPLOG(applog::log_level::warning)
            << m_name << "call error: [" << static_cast<int>(e.code()) << "] " << e.what();
        throw;
    } catch (boost::thread_interrupted const&) {
        // thread_interrupted does not derive from std::exception, so it needs a handler of its
        // own.
        APPLOG(applog::log_level::warning) << m_name << "call interrupted";
        throw call_interrupted();
    } catch (boost::bad_get const& e) {
        APPLOG(applog::log_level::warning) << m_name << "call error: [bad_get] " << e.what();
        throw logic_error("", e);
    } catch (std::logic_error const& e) {
        APPLOG(applog::log_level::warning) << m_name << "call error: [logic_error] " << e.what();
        throw logic_error("", e);
    } catch (std::runtime_error const& e) {
        APPLOG(applog::log_level::warning) << m_name << "call error: [runtime_error] " << e.what();
        throw runtime_error("", e);
    } catch (boost::exception const& e) {
        // Comes before std::exception, so a type derived from both is logged with its Boost
        // diagnostics.
        APPLOG(applog::log_level::warning)
            << m_name << "call error: [exception] " << boost::diagnostic_information(e);
        throw unknown_error("boost::exception");
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::warning) << m_name << "call error: [exception] " << e.what();
        throw unknown_error("", e);
    }
}

// This version knows just one method, which runs parameter negotiation. An empty handler means the
// name is unknown, and dispatch_call turns it into method_not_found.
state::method_handler state::lookup_method(json::string const& method, json::object const&) {
    if (method.str() == "version")
        return [](state& s, json::object const& args) {
            return json::value_puller(s.negotiate_parameters(args));
        };
    return method_handler();
}

void state::process_notification(json::string const& kind, json::value const& data) {
    APPLOG(m_log_level) << m_name << "received notification[" << kind << "]: " << detail::log_format << data;
}

void state::notify_children(std::string const&, json::value const&,
                            std::set<boost::shared_ptr<state>> const&) {}

// ----- notifications -----------------------------------------------------------------------------------

std::vector<boost::shared_ptr<state>> state::live_parents_or_log(char const*, bool& ok) {
    // Collects strong references to the parents still alive and erases expired entries on the way.
    // ok becomes true only if the list is not empty and maxMessageType is at least 3.
    std::vector<boost::shared_ptr<state>> live;
    ok = false;
    {
        lock_type lock(m_mutex);
        if (m_child_parameters(lock).maxMessageType <= 2) {
            lock.unlock();
            APPLOG(applog::log_level::debug) << m_name << "not sending notification";
            return live;
        }
        auto& parents = m_parents(lock);
        for (auto it = parents.begin(); it != parents.end();) {
            if (auto p = it->lock()) {
                live.push_back(std::move(p));
                ++it;
            } else {
                it = parents.erase(it);
            }
        }
    }
    if (live.empty()) {
        APPLOG(applog::log_level::debug) << m_name << "not sending notification";
        return live;
    }
    ok = true;
    return live;
}

// Sends through the protocol, or hands the notification to each live parent. For a child, true
// means that there was a parent to pass it to, not that anything was delivered.
bool state::notify(std::string const& kind, json::value const& data) {
    boost::this_thread::interruption_point();
    if (auto p = get_protocol())
        return p->send_notification(json::string(kind), data, applog::log_level::info, false);
    bool ok = false;
    auto parents = live_parents_or_log("notify", ok);
    if (!ok) return false;
    std::set<boost::shared_ptr<state>> const me{shared_from_this()};
    for (auto const& parent : parents)
        parent->notify_children(kind, data, me);
    return true;
}

void state::notify_post(std::string const& kind, json::value const& data) {
    if (auto p = get_protocol()) {
        // The task may run after this state is gone, so it holds p and copies of kind and data and
        // does not refer to the state itself.
        p->strand()->post([p, k = json::string(kind), data] {
            p->send_notification(k, data, applog::log_level::info, false);
        });
        return;
    }
    bool ok = false;
    live_parents_or_log("notify_post", ok);
    // A child has no strand of its own to post to, so this is an error; with notifications off or
    // no live parent the call just returns.
    if (ok) throw std::runtime_error("in comm::state, need access to strand");
}

// Notifies the live states for which is_target holds. Targets are gathered under the registry
// mutex and notified after it is released. Children are grouped by parent, so a parent shared by
// three targets gets one notify_children call naming all three.
void state::notify_matching(bool (*is_target)(state const&), std::string const& kind,
                            json::value const& data) {
    boost::shared_ptr<state_set_type> registry;
    {
        boostx::mutex<registry_holder_tag>::scoped_lock lock(registry_holder_mutex);
        registry = current_registry.lock();
    }
    if (!registry) return;
    // Keeps each state met below alive until the registry mutex is released. Without it a local
    // pointer could be the last reference, and ~state would try to lock the mutex this thread
    // already holds.
    std::vector<boost::shared_ptr<state>> held;
    std::vector<boost::shared_ptr<state>> direct;
    std::map<boost::shared_ptr<state>, std::set<boost::shared_ptr<state>>> by_parent;
    {
        state_set_type::mutex_type::scoped_lock lock(registry->mutex);
        for (auto const& weak : registry->states(lock)) {
            auto s = weak.lock();
            if (!s) continue;
            held.push_back(s);
            // Runs with the registry mutex held, so is_target must not attach a state or drop the
            // last reference to one.
            if (!is_target(*s)) continue;
            if (s->get_protocol()) {
                direct.push_back(s);
                continue;
            }
            lock_type child_lock(s->m_mutex);
            auto& parents = s->m_parents(child_lock);
            for (auto it = parents.begin(); it != parents.end();) {
                if (auto p = it->lock()) {
                    held.push_back(p);
                    by_parent[p].insert(s);
                    ++it;
                } else {
                    it = parents.erase(it);
                }
            }
        }
    }
    for (auto const& s : direct)
        s->notify(kind, data);
    for (auto const& [parent, children] : by_parent)
        parent->notify_children(kind, data, children);
}

// ----- per-thread call state ---------------------------------------------------------------------------

bool state::send_call_status(json::value const& value) {
    // Makes a handler that reports status interruptible; dispatch_call turns the interruption into
    // call_interrupted.
    boost::this_thread::interruption_point();
    thread_state_struct* ts = thread_states.get();
    if (!ts || !ts->call_status_fn) return false;
    return ts->call_status_fn(value);
}

bool state::in_call(boost::shared_ptr<state> const& endpoint) {
    if (!endpoint) return false;
    thread_state_struct* ts = thread_states.get();
    if (!ts || ts->call_id.is_null()) return false;
    return ts->endpoint.lock() == endpoint;
}

// ----- outgoing calls ----------------------------------------------------------------------------------

void state::call_raw(json::string const& method, json::object const& args,
                     boost::function<void(bool, json::object_pusher&)> f, applog::log_level level) {
    auto p = protocol_ptr();
    protocol::call_callback_base* callback =
        new protocol::call_callback<boost::function<void(bool, json::object_pusher&)>>(std::move(f));
    p->send_call(method, args, callback, level);
}

namespace {

// Logs the complete reply message and hands it to the function; statuses are ignored.
struct complete_call_handler {
    std::string name;
    applog::log_level level;
    boost::function<void(json::object const&)> fn;

    void operator()(bool final, json::object_pusher& message) const {
        if (!final) return;
        // The handler set below may run after this object is gone, so it captures a copy instead
        // of this.
        auto self = *this;
        message.set_final_handler(
            [self](json::object const& reply) {
                APPLOG(self.level) << self.name << "reply: " << detail::log_format << json::value(reply);
                self.fn(reply);
            },
            message_ordering());
    }
};

} // namespace

// The handler gets the complete reply with its code and error members; unlike call_sync, nothing
// is raised for a nonzero code.
void state::call_async(json::string const& method, json::object const& args, reply_handler handler,
                       applog::log_level level) {
    call_raw(method, args, complete_call_handler{m_name, level, std::move(handler)}, level);
}

// Sends the call and waits for the complete reply, without a limit if timeout is not set. No reply
// or an empty one throws call_timeout, a nonzero code goes to raise_exception, and a successful
// reply without data yields a null value.
json::value state::call_sync(json::string const& method, json::object const& args,
                             boost::optional<boost::posix_time::time_duration> timeout,
                             applog::log_level level) {
    boostx::cross_thread_copy<json::object> copy;
    {
        auto cb = copy.get_callback();
        call_raw(method, args, complete_call_handler{m_name, level, [cb](json::object const& o) { cb(o); }},
                 level);
    }
    boost::optional<json::object> reply = timeout ? copy.timed_wait(*timeout) : copy.wait();
    if (!reply || reply->empty()) throw call_timeout();
    auto it = reply->find(keys::code());
    long long const code = (it == reply->end() ? json::value() : it->second).get<long long>();
    if (code != 0) {
        auto e = reply->find(keys::error());
        raise_exception(static_cast<unsigned>(code),
                        (e == reply->end() ? json::value() : e->second).get<json::string>().str());
    }
    auto d = reply->find(keys::data());
    return d == reply->end() ? json::value() : d->second;
}

// Like call_sync, but hands back the data as a puller, so the caller can start on a large result
// before all of it has been read.
json::value_puller state::call_sync_pull(json::string const& method, json::object const& args,
                                         boost::optional<boost::posix_time::time_duration> timeout,
                                         applog::log_level level) {
    boostx::cross_thread_copy<json::object_puller> copy;
    {
        auto cb = copy.get_callback();
        call_raw(
            method, args,
            [cb](bool final, json::object_pusher& message) {
                if (final) cb(message.to_puller());
            },
            level);
    }
    boost::optional<json::object_puller> reply = timeout ? copy.timed_wait(*timeout) : copy.wait();
    if (!reply) throw call_timeout();
    json::object kept;
    bool code_zero = false;
    while (auto member = (*reply)()) {
        // Members are read in the order they arrive. With code 0 seen first, data is returned
        // unread and later members are not looked at; if data comes before code, it is read
        // completely into kept and returned at the end.
        if (member->first.str() == "data" && code_zero) return member->second;
        json::value v = member->second.to_value();
        if (member->first.str() == "code") code_zero = v.is_type<long long>() && v.get<long long>() == 0;
        kept[member->first] = std::move(v);
    }
    auto it = kept.find(keys::code());
    // A missing code, or one that is not an integer, counts as UNKNOWN_ERROR rather than success.
    long long const code = it != kept.end() && it->second.is_type<long long>()
                               ? it->second.get<long long>()
                               : static_cast<long long>(exception::UNKNOWN_ERROR);
    if (code != 0) {
        auto e = kept.find(keys::error());
        raise_exception(static_cast<unsigned>(code), e != kept.end() && e->second.is_type<json::string>()
                                                         ? e->second.get<json::string>().str()
                                                         : std::string());
    }
    auto d = kept.find(keys::data());
    return json::value_puller(d == kept.end() ? json::value() : d->second);
}

} // namespace comm
