/*
 * Runs methods of a session on threads of their own, in two ways. bgAsync keeps a record in the
 * session and sends statuses and the outcome as "CallUpdate" messages; bgCall writes a row to a
 * temporary table shared by the process, where bgGet reads the progress and bgEnd fetches and
 * removes it. Both first take a slot from one process-wide counter, and the thread body gives it
 * back when it ends. The session must be owned by a shared pointer before either is called, and
 * the threads hold only a weak pointer to it until they start running.
 */
#include "Logic/BackgroundCall.hpp"

#include "Data/Temp_BackgroundCalls.hpp"
#include "Logic/LocalUI.hpp"
#include "Logic/SeriallyNumberedHandle.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "stdext/managed_ptr.hpp"

#include <boost/exception/exception.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Logic {

using applog::log_level;

namespace {

// A missing key and an explicit null give the same null value, which is why the optional filters
// of bgGet only need to test is_null().
json::value bg_member(json::object const& args, char const* key) {
    auto it = args.find(json::string(key));
    return it == args.end() ? json::value() : it->second;
}

// The outcome of a failed background call by the failure table; a failure of no known kind is code 7
// "unknown exception", so that nothing escapes the thread.
struct bg_failure {
    long long code;
    std::string text;
};

// Must be called from inside a catch handler: the bare throw raises the exception being handled
// again, and with none in flight it would terminate the process. The handlers are tried in order,
// so a comm::exception keeps its own code, and boost::thread_interrupted needs its own handler
// because it does not derive from std::exception.
bg_failure bg_current_failure() {
    try {
        throw;
    } catch (comm::exception const& e) {
        return {static_cast<long long>(e.code()), e.what()};
    } catch (boost::thread_interrupted const&) {
        return {comm::exception::CALL_INTERRUPTED, "call interrupted"};
    } catch (std::exception const& e) {
        return {comm::exception::UNKNOWN_ERROR, e.what()};
    } catch (boost::exception const&) {
        return {comm::exception::UNKNOWN_ERROR, "boost::exception"};
    } catch (...) {
        return {comm::exception::UNKNOWN_ERROR, "unknown exception"};
    }
}

// Interrupts a call's thread and waits for it; a call that ends itself (its own method called "bgEnd"
// with its own id) cannot wait for itself and only gets the interruption.
void bg_interrupt_and_join(boost::thread& t) {
    t.interrupt();
    if (t.get_id() == boost::this_thread::get_id()) return;
    // A second visitor finds the thread already joined and no longer joinable, and returns at
    // once.
    if (t.joinable()) t.join();
}

// One running background thread of the process; released when the thread's body ends.
struct bg_running_slot;
std::atomic<std::size_t> bg_running{0};

// The constructor does not raise the counter, only the destructor lowers it, so an object may be
// created only after the counter was raised. Copying is deleted because each copy would lower it
// once more.
struct bg_running_slot {
    bg_running_slot() = default;
    bg_running_slot(bg_running_slot const&) = delete;
    bg_running_slot& operator=(bg_running_slot const&) = delete;
    ~bg_running_slot() { --bg_running; }
};

// Takes a slot, or fails before anything is started or stored.
std::shared_ptr<bg_running_slot> bg_reserve_slot() {
    // A failed exchange loads the current count into n, so the limit is tested again on each
    // round. With a limit of 2 and one running thread, two callers may both read 1; one raises it
    // to 2, the other then sees 2 and throws.
    std::size_t n = bg_running.load();
    do {
        if (n >= BackgroundCall::max_running_threads) throw std::runtime_error("too many background calls");
    } while (!bg_running.compare_exchange_weak(n, n + 1));
    return std::make_shared<bg_running_slot>();
}

bool bg_is_local(comm::state const& session) {
    return dynamic_cast<LocalUI const*>(&session) != nullptr;
}

} // namespace

// ----- the session part ------------------------------------------------------------------------------

struct BackgroundCall::m_internal {
    // State of one bgAsync call, shared between the session's map and the running thread. The
    // thread reads id, method and args without a lock, so they must not change once it has
    // started.
    struct call_record {
        json::value id;
        json::string method;
        json::object args;
        std::unique_ptr<boost::thread> thread;
        // Two visitors (bgEnd and the session's shutdown) may wait for the same thread.
        std::mutex join_mutex;

        // Takes no join_mutex, so an interruption is not held up by a visitor already waiting in
        // join().
        void interrupt() { thread->interrupt(); }
        // Interrupts as well as waits: ending a call through this path asks it to stop and does
        // not let it run to its normal end.
        void join() {
            std::lock_guard<std::mutex> lock(join_mutex);
            bg_interrupt_and_join(*thread);
        }
    };

    explicit m_internal(comm::state& o) : owner(o) {}

    comm::state& owner;
    boostx::managed_ptr_map<json::value, call_record> calls;

    // Shared by all sessions, so two sessions do not hand out the same "bg" number.
    static serially_numbered_handle<long long> next_id;
};

serially_numbered_handle<long long> BackgroundCall::m_internal::next_id(0);

namespace {

using bg_call_record = BackgroundCall::m_internal::call_record;

// What an "ASYNC" thread runs.
struct bg_async_thread_method {
    long long number;
    // Weak, so a thread that has not started yet does not keep the session alive; the body locks
    // it for the length of the run.
    boost::weak_ptr<comm::state> session;
    // The extra pointer level lets the body take the record out of the stored functor. The record
    // owns the boost::thread, which owns the functor, so a record left in there would keep itself
    // alive in a circle.
    std::shared_ptr<boost::shared_ptr<bg_call_record>> record;
    std::shared_ptr<bg_running_slot> slot;

    // Each status goes out at once as "CallUpdate" with a null code.
    struct call_status {
        boost::shared_ptr<comm::state> session;
        json::value id;
        bool operator()(json::value const& value) const {
            json::object m;
            m[json::string("id")] = id;
            m[json::string("code")] = json::value();
            m[json::string("data")] = value;
            return session->notify("CallUpdate", json::value(std::move(m)));
        }
    };

    void operator()() {
        // Moved into a local so that the slot is given back when the body returns, not when the
        // functor is destroyed, which can be as late as the thread object itself.
        std::shared_ptr<bg_running_slot> const running = std::move(slot);
        boost::shared_ptr<bg_call_record> rec;
        rec.swap(*record);
        applog::module_guard guard(applog::module("ASYNC" + std::to_string(number), applog::module::thread),
                                   log_level::info);
        try {
            boost::shared_ptr<comm::state> s = session.lock();
            if (!s) {
                APPLOG(log_level::error) << "state gone";
                return;
            }
            json::object message;
            message[json::string("id")] = rec->id;
            // The inner try turns a failure of the method into a message with "code" and "error";
            // the outer one catches a failure to send that message, which can only be logged.
            try {
                json::value_puller result = s->dispatch_call(rec->method, rec->args, call_status{s, rec->id});
                // Converted inside the inner try, so a failure while the result is being pulled is
                // reported as the method's own failure.
                json::value data = result.to_value();
                message[json::string("code")] = json::value(0LL);
                message[json::string("data")] = std::move(data);
            } catch (...) {
                bg_failure const f = bg_current_failure();
                message[json::string("code")] = json::value(f.code);
                message[json::string("error")] = json::value(json::string(f.text));
            }
            // An interruption that arrives after the method has ended must not swallow its outcome.
            boost::this_thread::disable_interruption keep_going;
            s->notify("CallUpdate", json::value(std::move(message)));
        } catch (...) {
            APPLOG(log_level::error) << "BackgroundCall: final CallUpdate failed: "
                                     << bg_current_failure().text;
        }
    }
};

} // namespace

// ----- the process part ------------------------------------------------------------------------------

struct BackgroundCall::s_internal {
    struct registered_thread {
        std::unique_ptr<boost::thread> thread;
        // Whether the local interface started the call: remote sessions never reach its thread or row.
        bool local;
    };

    // The store connection; opened once by the first session and never changed afterwards, so the
    // threads read it without the store mutex.
    dba::db_sqlite db;
    // Guarded by the mutex. An entry stays after its thread has ended, until bgEnd erases it or
    // shutdown_calls clears the map.
    std::map<Data::Temp::CallId, registered_thread> threads;
    // Held by bgEnd and shutdown_calls while they join, so the body of a stored call works on the
    // table without taking it; otherwise the two would wait for each other.
    std::mutex mutex;

    // Built on first use and never destroyed: background threads may still run while the process ends.
    static s_internal& get() {
        static s_internal* const instance = new s_internal;
        return *instance;
    }

    // Runs for each new session but does its work once. The member is assigned last, after the
    // commit, so a failure on the way leaves it unset and the next session tries again.
    void create_db() {
        std::lock_guard<std::mutex> lock(mutex);
        if (db) return;
        dba::db_sqlite d;
        d.open(typeid(dba::db_sqlite::transaction_mutex<Data::Temp::BackgroundCalls>));
        d.register_temporary_table(boost::make_shared<Data::Temp::BackgroundCalls>(d));
        dba::unique_transaction t(d);
        d.create_temporary_tables();
        t.commit();
        db = d;
    }
};

namespace {

// What a "BG" thread runs.
struct bg_stored_thread_method {
    boost::weak_ptr<comm::state> session;
    Data::Temp::CallId id;
    json::string method;
    json::object args;
    // Applies to success only: a failed call keeps its row, so its code and text can still be
    // read.
    bool remove_complete = false;
    std::shared_ptr<bg_running_slot> slot;

    // Each status becomes the row's data; the code stays null.
    struct call_status {
        Data::Temp::CallId id;
        // Points at the table object on the stack of the thread body, which outlives the method
        // run that uses this callback.
        Data::Temp::BackgroundCalls* calls;
        bool operator()(json::value const& value) const {
            // Each status is committed by itself, so bgGet can show it while the method is still
            // running.
            dba::unique_transaction t(calls->connection());
            calls->call_data.set(value);
            calls->updateRow(id);
            t.commit();
            return true;
        }
    };

    void operator()() {
        std::shared_ptr<bg_running_slot> const running = std::move(slot);
        applog::module_guard guard(applog::module("BG" + std::to_string(id.value()), applog::module::thread),
                                   log_level::info);
        try {
            boost::shared_ptr<comm::state> s = session.lock();
            if (!s) {
                APPLOG(log_level::error) << "state gone";
                return;
            }
            Data::Temp::BackgroundCalls calls(BackgroundCall::s_internal::get().db);
            bool remove = false;
            long long code = 0;
            json::value data;
            try {
                json::value_puller result = s->dispatch_call(method, args, call_status{id, &calls});
                data = result.to_value();
                // Reached only when neither the method nor the conversion threw; otherwise remove
                // stays false and the row receives the failure.
                remove = remove_complete;
            } catch (...) {
                bg_failure const f = bg_current_failure();
                code = f.code;
                data = json::value(json::string(f.text));
            }
            // bgEnd and shutdown_calls may interrupt at this point; without this, an interruption
            // during the write could leave the code null, and the call would look unfinished for
            // good.
            boost::this_thread::disable_interruption keep_going;
            dba::unique_transaction t(calls.connection());
            if (remove) {
                calls.deleteRow(id);
            } else {
                // A non-null code is what marks the call as complete for bgGet, so success is
                // written as 0 and not left null.
                calls.call_code.set(code);
                calls.call_data.set(data);
                calls.updateRow(id);
            }
            t.commit();
        } catch (...) {
            APPLOG(log_level::error) << "BackgroundCall: writing the outcome of call " << id.value()
                                     << " failed: " << bg_current_failure().text;
        }
    }
};

} // namespace

// ----- construction ----------------------------------------------------------------------------------

BackgroundCall::BackgroundCall(comm::state& owner) : m_internal_(std::make_unique<m_internal>(owner)) {
    s_internal::get().create_db();
}

// Defined here because deleting m_internal needs its complete type.
BackgroundCall::~BackgroundCall() = default;

// Counts threads of both kinds and also slots already reserved for threads about to start.
std::size_t BackgroundCall::running_threads() {
    return bg_running.load();
}

// ----- asynchronous calls ----------------------------------------------------------------------------

json::value BackgroundCall::bgAsync(json::object const& args) {
    json::string const method = bg_member(args, "method").get<json::string>();
    json::object const method_args = bg_member(args, "args").get<json::object>();
    std::shared_ptr<bg_running_slot> slot = bg_reserve_slot();

    long long const number = m_internal::next_id.next();
    json::object id_object;
    // Number 7 gives the id {"bg": 7}. bgEnd looks up an id in the session's map when
    // CallId::is_json rejects it.
    id_object[json::string("bg")] = json::value(number);
    json::value const id(std::move(id_object));

    auto record = boostx::managed_object_constructor::construct<m_internal::call_record>();
    // The record is filled before the thread starts, and it enters the map only once its thread is
    // set, so whoever finds it there can interrupt or join it without a null test.
    record->id = id;
    record->method = method;
    record->args = method_args;
    bg_async_thread_method f{number, m_internal_->owner.shared_from_this(),
                             std::make_shared<boost::shared_ptr<bg_call_record>>(record), std::move(slot)};
    record->thread = std::make_unique<boost::thread>(std::move(f));
    m_internal_->calls.insert(id, record);
    return id;
}

// ----- stored calls ----------------------------------------------------------------------------------

json::value BackgroundCall::bgCall(json::object const& args) {
    json::string const method = bg_member(args, "method").get<json::string>();
    json::object const method_args = bg_member(args, "args").get<json::object>();
    json::value const extra = bg_member(args, "extra");
    bool const remove_complete = bg_member(args, "remove_complete").get_safe<bool>(false);
    bool const local = bg_is_local(m_internal_->owner);

    s_internal& store = s_internal::get();
    // Held from before the insert until the thread is registered, so bgEnd cannot find the row
    // while its thread is still missing from the map, and shutdown_calls cannot miss it.
    std::lock_guard<std::mutex> lock(store.mutex);
    std::shared_ptr<bg_running_slot> slot = bg_reserve_slot();

    Data::Temp::CallId id;
    {
        // Committed before the thread starts, because the thread updates this row by its id.
        dba::unique_transaction t(store.db);
        Data::Temp::BackgroundCalls calls(store.db);
        calls.call_method.set(method.str());
        calls.call_args.set(method_args);
        calls.call_extra.set(extra);
        calls.call_local.set(local);
        calls.insert(&calls.callid, true);
        id = calls.callid.get();
        t.commit();
    }

    bg_stored_thread_method f{
        m_internal_->owner.shared_from_this(), id, method, method_args, remove_complete, std::move(slot)};
    auto thread = std::make_unique<boost::thread>(std::move(f));
    store.threads[id] = s_internal::registered_thread{std::move(thread), local};
    return Data::Temp::CallId::to_json(id);
}

json::value BackgroundCall::bgEnd(json::object const& args) {
    json::value const given = bg_member(args, "id");
    if (!Data::Temp::CallId::is_json(given)) {
        // An unknown id is no error here: the reply repeats the given id whether or not a call was
        // found.
        if (auto record = m_internal_->calls.find(given)) record->join();
        json::object reply;
        reply[json::string("id")] = given;
        return json::value(std::move(reply));
    }

    Data::Temp::CallId const id(given);
    bool const local = bg_is_local(m_internal_->owner);
    s_internal& store = s_internal::get();
    std::lock_guard<std::mutex> lock(store.mutex);
    // A remote session that names a local call skips the interruption here, and the condition
    // below hides the row too, so it gets the same "call not found" as for an id that does not
    // exist.
    if (auto it = store.threads.find(id); it != store.threads.end() && (local || !it->second.local)) {
        bg_interrupt_and_join(*it->second.thread);
        store.threads.erase(it);
    }

    // Comes after the join, so the row already holds the final outcome, such as the interruption
    // code, unless the call is ending itself. A call with remove_complete that succeeded has
    // deleted its row and ends in "call not found".
    dba::upgrade_transaction u(store.db);
    Data::Temp::BackgroundCalls calls(store.db);
    dba::sql_boolean condition = calls.callid == id;
    if (!local) condition = condition && !calls.call_local;
    if (dba::query(dba::select_set(calls), condition) == 0) throw comm::not_found_error("call not found");
    // Copied before the delete, since the row is the reply.
    json::object stored = calls.stored_call();
    dba::unique_transaction t(u);
    calls.deleteRow();
    t.commit();
    return json::value(std::move(stored));
}

json::value BackgroundCall::bgGet(json::object const& args) {
    json::value const method = bg_member(args, "method");
    json::value const complete = bg_member(args, "complete");
    bool const local = bg_is_local(m_internal_->owner);

    dba::db_sqlite const db = s_internal::get().db;
    dba::shared_transaction t(db);
    Data::Temp::BackgroundCalls calls(db);
    dba::sql_boolean condition(true);
    if (!method.is_null()) condition = condition && calls.call_method == method.get<json::string>().str();
    // Complete means that a code is present, whether success or failure; false selects the calls
    // still running.
    if (!complete.is_null())
        condition =
            condition && (complete.get<bool>() ? calls.call_code.isNotNull() : calls.call_code.isNull());
    if (!local) condition = condition && !calls.call_local;
    json::array out;
    for (dba::query(dba::select_set(calls), condition); calls.current_row() < calls.rows(); ++calls)
        out.push_back(json::value(calls.stored_call()));
    return json::value(std::move(out));
}

// ----- shutdown --------------------------------------------------------------------------------------

void BackgroundCall::interrupt_local_calls() {
    // "Local" here means the bgAsync calls of this session, not calls from the local interface.
    // This only asks them to stop and does not wait; shutdown_local_calls does both.
    if (m_internal_->calls.empty()) return;
    APPLOG(log_level::info) << "BackgroundCall: interrupting " << m_internal_->calls.size() << " local calls";
    for (auto const& record : m_internal_->calls.values())
        record->interrupt();
}

void BackgroundCall::shutdown_local_calls() {
    if (m_internal_->calls.empty()) return;
    APPLOG(log_level::info) << "BackgroundCall: interrupting " << m_internal_->calls.size() << " local calls";
    // All are interrupted before the first join so that they wind down side by side: three calls
    // that each need a second to stop take about one second together, not three.
    for (auto const& record : m_internal_->calls.values())
        record->interrupt();
    APPLOG(log_level::info) << "BackgroundCall: join with " << m_internal_->calls.size() << " local calls";
    for (auto const& record : m_internal_->calls.values())
        record->join();
    APPLOG(log_level::info) << "BackgroundCall: done";
}

// Ends the stored calls of all sessions. The mutex is held throughout, so no bgCall can register a
// new thread meanwhile; the rows stay in the table, only the threads are dropped.
void BackgroundCall::shutdown_calls() {
    s_internal& store = s_internal::get();
    std::lock_guard<std::mutex> lock(store.mutex);
    if (store.threads.empty()) return;
    APPLOG(log_level::info) << "BackgroundCall: interrupting " << store.threads.size() << " calls";
    for (auto& [id, registered] : store.threads)
        bg_interrupt_and_join(*registered.thread);
    store.threads.clear();
    APPLOG(log_level::info) << "BackgroundCall: done";
}

} // namespace Logic
