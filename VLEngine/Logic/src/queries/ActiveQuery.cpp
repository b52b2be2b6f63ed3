/*
 * Runs array-returning methods as live queries for a session and notifies it when the tables they
 * read change. Results are stored in array_map under method and arguments, and page_map ties
 * client handles to them, so several handles can share one result. A commit posts check_changes,
 * which marks overlapping results stale and arms a timer; the timer, or the next queryBegin or
 * querySwitch, calls rerun_queries, which sends QueryUpdate messages through update_page. Results
 * without handles move to a bounded history. set_state must run before the query methods, and one
 * mutex guards the maps, counts and delay state.
 */
#include "ActiveQueryInternal.hpp"

#include "Data/Ids.hpp"
#include "Logic/SeriallyNumberedHandle.hpp"
#include "Logic/StaticArray.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "json/array_delta.hpp"
#include "json/encode.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/tss.hpp>

#include <algorithm>
#include <stdexcept>

namespace Logic {

namespace {

using internal = ActiveQuery::internal;

std::string json_text(json::value const& v) {
    return json::encode_json(v).str();
}

// A missing argument comes back as a null value, so callers can test is_null or fall back to a
// default through get_safe.
json::value member(json::object const& args, char const* key) {
    auto it = args.find(json::string(key));
    return it == args.end() ? json::value() : it->second;
}

// The name must be present, because the iterator is dereferenced unchecked. Keys built by make_key
// satisfy this, as they carry both "method" and "args".
json::value const& key_member(json::object const& o, char const* name) {
    return o.find(json::string(name))->second;
}

json::string const& method_of(json::value const& key) {
    return key_member(key.get<json::object>(), "method").get<json::string>();
}

json::object const& args_of(json::value const& key) {
    return key_member(key.get<json::object>(), "args").get<json::object>();
}

// "<method> <args>" of a query key, for the log.
std::string describe(json::value const& key) {
    return method_of(key).str() + " " + json_text(json::value(args_of(key)));
}

// The method and its arguments together identify a result: two handles opened with equal method
// and args get equal keys and so share one array_map entry.
json::value make_key(json::string const& method, json::object const& args) {
    json::object key;
    key[json::string("method")] = json::value(method);
    key[json::string("args")] = json::value(args);
    return json::value(std::move(key));
}

// A function-local static gives one counter for the whole process, so handles from different
// sessions are drawn from the same sequence.
serially_numbered_handle<long long>& query_handles() {
    static serially_numbered_handle<long long> counter(1);
    return counter;
}

json::value new_query_handle() {
    return Data::QueryHandle::to_json(Data::QueryHandle(query_handles().next()));
}

// A maximum delay given by the method that runs as a live query on this thread.
struct hints_record {
    boost::optional<float> max_delay;
};
// Per thread, because a method gives its hint while run_query is executing it on the same thread.
// The pointer stays null until the first hint on that thread.
boost::thread_specific_ptr<hints_record> hints;

// Empties the value but keeps the record, so a hint left by an earlier method is not credited to
// the next query run on this thread.
void clear_hints() {
    if (hints.get()) hints->max_delay.reset();
}

boost::optional<float> read_hints() {
    return hints.get() ? hints->max_delay : boost::none;
}

// Upper bound on results kept without a handle; retire drops the oldest one when a new entry would
// exceed it.
std::size_t const history_limit = 20;

// Holds the object weakly, so a listener registered on a connection does not keep the query object
// alive. Returns false once the object or its session is gone, and true after a check has been
// posted.
struct commit_callback {
    boost::weak_ptr<internal> self;
    bool operator()(dba::db_sqlite const& db, std::set<std::string> const& modified) const;
};

// Carries copies of the table names and the connection, since it runs after the commit callback
// has returned. The object itself is held weakly and may vanish before the check starts.
struct check_callback {
    boost::weak_ptr<internal> self;
    internal::connection_ptr db;
    std::set<std::string> modified;
    bool own;
    void operator()() const {
        APPLOG(applog::log_level::debug) << "check callback start";
        auto s = self.lock();
        if (!s) {
            APPLOG(applog::log_level::info) << "ActiveQuery: object gone";
            return;
        }
        s->check_changes(db, modified, own);
    }
};

bool commit_callback::operator()(dba::db_sqlite const& db, std::set<std::string> const& modified) const {
    auto s = self.lock();
    auto session = s ? s->session.lock() : boost::shared_ptr<comm::state>();
    if (!session) {
        APPLOG(applog::log_level::info) << "ActiveQuery: object gone";
        return false;
    }
    // Determined here rather than in the posted check, which runs later and outside the call that
    // made the commit.
    bool const own = comm::state::in_call(session);
    // Posted to the service, not through the strand: the check may run on any of its threads.
    boost::asio::post(s->strand->context(), check_callback{self, db.state, modified, own});
    return true;
}

// Runs on the strand, yet still takes the mutex, because checks and client calls can touch the
// same maps from other threads. Re-arming or cancelling the timer completes the old wait with an
// error code, which ends here without a rerun.
struct timer_callback {
    boost::weak_ptr<internal> self;
    void operator()(boost::system::error_code const& ec) const {
        if (ec) {
            APPLOG(applog::log_level::debug) << "ActiveQuery: " << ec.message();
            return;
        }
        auto s = self.lock();
        if (!s) {
            APPLOG(applog::log_level::warning) << "ActiveQuery: object gone";
            return;
        }
        internal::lock_type lock(s->mutex);
        s->rerun_queries(lock);
    }
};

} // namespace

// Serves as a marker in the set of modified names: hint_priority adds it to a transaction, and
// check_changes picks the short delays when it finds it.
char const* const internal::priority_table = "{PRIORITY}";

// ----- pages and the history ---------------------------------------------------------------------------

void internal::page_type::set(array_map_type::iterator result) {
    length = result->second.length;
    array_iterator = result;
    ++result->second.ref_count;
    if (active) ++result->second.active_count;
}

// Returns early when nothing changes, so repeated calls cannot count a page twice. This keeps
// active_count equal to the number of active pages on the result, which decides whether a change
// triggers a rerun.
void internal::page_type::set_active(bool b) {
    if (active == b) return;
    active = b;
    if (array_iterator) (*array_iterator)->second.active_count += b ? 1 : -1;
}

// The clock and the timer start are held as callable members, which check_changes uses instead of
// touching the timer directly. weak_from_this is evaluated when arm is called, not during
// construction, when no shared owner exists yet. Without a timer, arm does nothing.
internal::internal()
    : now([] { return boost::posix_time::microsec_clock::universal_time(); }), arm([this](duration d) {
          if (!timer) return;
          timer->timer.expires_from_now(d); // cancels a pending wait
          timer->timer.async_wait(
              boost::asio::bind_executor(*timer->strand, timer_callback{weak_from_this()}));
      }) {}

internal::~internal() {
    if (timer) {
        boost::system::error_code ec;
        timer->timer.cancel(ec);
    }
    // Counted first so that the log level can depend on the total: fewer than 10 results still in
    // use are logged as info, 10 or more as warnings.
    std::size_t used = 0;
    for (auto const& [key, result] : array_map)
        if (result.ref_count > 0) ++used;
    for (auto const& [key, result] : array_map)
        if (result.ref_count > 0)
            APPLOG(used < 10 ? applog::log_level::info : applog::log_level::warning)
                << "garbage collecting query " << describe(key) << " (" << json_text(result.length)
                << " elements; " << result.ref_count << " handles)";
    if (!history.empty())
        APPLOG(applog::log_level::info) << "freeing " << history.size() << " queries from history";
}

void internal::log_counts() {
    APPLOG(applog::log_level::debug) << "number of active queries: " << array_map.size() << " / "
                                     << page_map.size();
}

// Throws std::logic_error for an unknown handle, including one already ended or a missing
// argument, so callers may use the iterator unchecked.
internal::page_map_type::iterator internal::find_page(json::value const& handle) {
    auto page = page_map.find(handle);
    if (page == page_map.end()) {
        APPLOG(applog::log_level::warning)
            << "number of active queries: " << array_map.size() << " / " << page_map.size();
        throw std::logic_error("invalid query handle");
    }
    return page;
}

// A result is in the history only while its ref_count is zero, so it has to leave the list before
// a page takes hold of it. Otherwise a later retire could erase a result that is in use.
void internal::restore_from_history(array_map_type::iterator result) {
    if (!result->second.history_pos) return;
    APPLOG_ASSERT(result->second.ref_count == 0);
    APPLOG(applog::log_level::debug) << "restoring query " << describe(result->first) << " from history";
    history.erase(*result->second.history_pos);
    result->second.history_pos.reset();
}

void internal::page_set(page_type& page, array_map_type::iterator result) {
    restore_from_history(result);
    page.set(result);
}

// Moves a page between results while keeping both pairs of counts right. The new result is taken
// out of the history and counted before the old one is retired, so trimming the history cannot
// drop it. Switching to the same result changes nothing.
void internal::page_switch_to(page_type& page, array_map_type::iterator result) {
    restore_from_history(result);
    auto const old = *page.array_iterator;
    if (old == result) return;
    if (page.active) {
        --old->second.active_count;
        ++result->second.active_count;
    }
    page.array_iterator = result;
    ++result->second.ref_count;
    if (--old->second.ref_count == 0) retire(old);
}

// The result iterator is copied out first, because erasing the page destroys the member that holds
// it. The result is retired only when this was its last handle.
void internal::page_release(page_map_type::iterator page) {
    auto const result = *page->second.array_iterator;
    if (page->second.active) --result->second.active_count;
    --result->second.ref_count;
    page_map.erase(page);
    if (result->second.ref_count == 0) retire(result);
}

// Called when the last handle is gone. A stale result is erased at once, since it would have to be
// run again anyway; a current one goes to the front of the history, where a later queryBegin with
// the same key can pick it up without running the method.
void internal::retire(array_map_type::iterator result) {
    if (result->second.stale) {
        array_map.erase(result);
        return;
    }
    history.push_front(result->first);
    result->second.history_pos = history.begin();
    // With 20 entries present, the push makes 21 and the one at the back is dropped. The key is
    // copied because pop_back destroys the list's own copy before the log and erase are finished
    // with it.
    if (history.size() > history_limit) {
        json::value const oldest = history.back();
        auto const dropped = array_map.find(oldest);
        APPLOG_ASSERT(dropped != array_map.end() && dropped->second.ref_count == 0);
        APPLOG(applog::log_level::debug) << "dropping query " << describe(oldest) << " from history";
        history.pop_back();
        array_map.erase(dropped);
    }
    APPLOG(applog::log_level::debug) << "query history size " << history.size();
}

// ----- running a query ---------------------------------------------------------------------------------

internal::run_result internal::run_query(comm::state& session, json::value const& key, char const* name) {
    run_result r;
    {
        dba::snoop observer({.forbid_unique = true});
        clear_hints();
        r.value = StaticArray::run_method(session, method_of(key), args_of(key));
        // Connections are kept as weak keys, so a stored result does not hold a database
        // connection open.
        for (auto const& [connection, names] : observer.tables())
            r.tables[weak_connection(connection)] = names;
        r.hint = read_hints();
    }
    if (!r.value.is_type<json::array>()) return r;
    set_commit_callback(r.tables);
    std::string list;
    for (auto const& [connection, names] : r.tables)
        for (auto const& n : names)
            list += " " + n;
    if (list.empty())
        APPLOG(applog::log_level::warning) << name << ": query has no tables to update on";
    else
        APPLOG(applog::log_level::info) << name << ": tables to update on:" << list;
    return r;
}

// Runs a query for a client call and stores its result. A non-array value throws before array_map
// is touched, so a failed first run leaves no entry behind; exceptions from the method pass to the
// caller as well.
internal::array_map_type::iterator internal::run_and_store(lock_type& lock, comm::state& session,
                                                           json::value const& key, char const* name) {
    APPLOG_ASSERT(lock);
    run_result r = run_query(session, key, name);
    if (!r.value.is_type<json::array>()) throw std::runtime_error("method did not return an array");
    json::array const& items = r.value.get<json::array>();
    auto it = array_map.find(key);
    if (it == array_map.end()) it = array_map.emplace(key, array_type()).first;
    it->second.items = items;
    it->second.length = json::value(static_cast<long long>(items.size()));
    it->second.tables = r.tables;
    it->second.seq = ++seq;
    // A run that gives no hint leaves the one from an earlier run in force.
    if (r.hint) it->second.max_delay_hint = r.hint;
    return it;
}

// hooked_connections remembers where a listener was added, so running many queries on one
// connection still yields one listener and one check per commit. Connections that have already
// closed are skipped.
void internal::set_commit_callback(table_map const& tables) {
    for (auto const& [connection, names] : tables) {
        auto c = connection.lock();
        if (!c) continue;
        if (!hooked_connections.insert(connection).second) continue;
        dba::db_sqlite(c).add_commit_listener(commit_callback{weak_from_this()});
    }
}

// Builds and sends the message that brings one page from old_items to result. Pages without a
// start get only a new length; pages with a window also get a delta when their rows differ.
// Nothing is sent if neither length nor window changed.
void internal::update_page(page_map_type::iterator page_it, json::array const& old_items,
                           array_type const& result, bool primary_flag, char const* name) {
    page_type& page = page_it->second;
    json::object m;
    m[json::string("handle")] = page_it->first;
    m[json::string("length")] = result.length;
    m[json::string("primary")] = json::value(primary_flag);
    bool has_delta = false;
    if (!page.start.is_null()) {
        // The window is resolved separately against the old and the new size, since an open end
        // follows the array. With start 0 and no end, growth from 30 to 31 rows compares rows 0 to
        // 30 with rows 0 to 31.
        auto const old_n = static_cast<std::int64_t>(old_items.size());
        auto const ow = StaticArray::slice_bounds(page.start.get_safe<long long>(0),
                                                  page.end.get_safe<long long>(old_n), old_n);
        auto const new_n = static_cast<std::int64_t>(result.items.size());
        auto const nw = StaticArray::slice_bounds(page.start.get_safe<long long>(0),
                                                  page.end.get_safe<long long>(new_n), new_n);
        json::array const delta =
            json::array_delta(old_items.begin() + ow.start, old_items.begin() + ow.end,
                              result.items.begin() + nw.start, result.items.begin() + nw.end);
        // An unchanged window yields a delta of one range covering all old rows. For a window of
        // 10 rows that is the range 0 to 10, and comparing against it tells whether there is
        // anything to send.
        json::array identity;
        identity.push_back(json::detail::range_object(0, ow.end - ow.start));
        if (json::value(delta) != json::value(identity)) {
            has_delta = true;
            m[json::string("delta")] = json::value(delta);
            m[json::string("start")] = page.start;
            m[json::string("end")] = page.end;
            // prev names the sequence number the client's rows are based on, and seq the one they
            // have after applying the delta. page.seq advances only when a delta is sent, so a
            // length-only message does not break the chain.
            m[json::string("prev")] = page.seq;
            page.seq = json::value(static_cast<long long>(result.seq));
            m[json::string("seq")] = page.seq;
            if (page.debug)
                m[json::string("data")] =
                    json::value(json::array(result.items.begin() + nw.start, result.items.begin() + nw.end));
        }
    }
    if (page.length == result.length && !has_delta) {
        if (std::string(name) == "rerun_query")
            APPLOG(applog::log_level::info)
                << "rerun_query: neither page nor size changed (handle " << json_text(page_it->first) << ")";
        else
            APPLOG(applog::log_level::info) << name << ": neither page nor size changed";
    } else if (auto s = session.lock()) {
        s->notify("QueryUpdate", json::value(std::move(m)));
    }
    page.length = result.length;
}

// ----- refresh -----------------------------------------------------------------------------------------

void internal::check_changes(connection_ptr const& db, std::set<std::string> const& modified, bool own) {
    {
        lock_type lock(mutex);
        // Starts empty and collects the smallest hint among the active results that become stale
        // in this pass.
        auto hint = boost::make_optional(false, 0.0f);
        bool need = false;
        bool history_changed = false;
        for (auto it = array_map.begin(); it != array_map.end();) {
            array_type& result = it->second;
            // Already waiting for a rerun, so the tables need no comparison; an active one still
            // takes part in rescheduling the timer.
            if (result.stale) {
                if (result.active_count > 0) need = true;
                ++it;
                continue;
            }
            auto const read = result.tables.find(weak_connection(db));
            bool overlap = false;
            if (read != result.tables.end()) {
                // Walks both name sets in step, which relies on their being sorted, and stops at
                // the first common name.
                auto a = read->second.begin();
                auto b = modified.begin();
                while (a != read->second.end() && b != modified.end() && !overlap) {
                    if (*a < *b)
                        ++a;
                    else if (*b < *a)
                        ++b;
                    else
                        overlap = true;
                }
            }
            if (!overlap) {
                ++it;
                continue;
            }
            APPLOG(applog::log_level::info) << "stale query: " << describe(it->first);
            result.stale = true;
            if (result.active_count > 0) {
                need = true;
                if (result.max_delay_hint && (!hint || *hint > *result.max_delay_hint))
                    hint = result.max_delay_hint;
                ++it;
            } else if (result.ref_count > 0) {
                // No active page needs the rows, so their memory is released now. The entry stays
                // because handles still refer to it, and it is run again once a page becomes
                // active.
                result.items = json::array();
                ++it;
            } else {
                // With no handles left, the result can only be in the history. Both the list entry
                // and the map entry go, since a stale result is not worth keeping.
                APPLOG_ASSERT(result.history_pos);
                APPLOG(applog::log_level::debug)
                    << "removing query " << describe(it->first) << " from history";
                history.erase(*result.history_pos);
                it = array_map.erase(it);
                history_changed = true;
            }
        }
        if (history_changed) APPLOG(applog::log_level::debug) << "query history size " << history.size();
        if (need) {
            using boost::posix_time::milliseconds;
            // d is the quiet time to wait after a change and m the longest total wait. Changes
            // made within the session's own call or flagged with priority get 50 and 500 ms
            // instead of 1000 and 5000.
            duration d = milliseconds(1000);
            duration m = milliseconds(5000);
            if (own) {
                d = milliseconds(50);
                m = milliseconds(500);
                primary = true;
            } else if (modified.count(priority_table)) {
                d = milliseconds(50);
                m = milliseconds(500);
            }
            if (hint) {
                duration const h = milliseconds(static_cast<long long>(1000 * *hint));
                // A hint can shorten the longest wait but never below the quiet time. With d at
                // 1000 ms, a hint of 3 seconds gives 3000, while 0.25 seconds gives 1000.
                if (h < m) m = std::max(d, h);
            }
            APPLOG_ASSERT(d <= m);
            ptime const t = now();
            if (!first_change) {
                first_change = t;
                max_delay = m;
            } else {
                // Later changes may only speed things up. If a change at 0 ms set a deadline of
                // 5000 and an own change follows at 1000, the delay becomes 50 and the deadline
                // 1000 + 500 = 1500.
                d = std::min(d, delay);
                if (t + m < *first_change + max_delay) max_delay = t + m - *first_change;
            }
            delay = d;
            // Re-arming is skipped when it would pass the deadline, and the timer already pending
            // then fires. With changes every 600 ms and the long delays, the one at 4200 would
            // give 5200, beyond 5000, so the wait armed at 3600 ends at 4600.
            if (t + delay <= *first_change + max_delay) {
                APPLOG(applog::log_level::debug)
                    << "delaying query rerun for " << delay.total_milliseconds() << "ms";
                arm(delay);
            }
        }
    }
    APPLOG(applog::log_level::debug) << "check callback done";
}

// Brings all stale results that have active pages up to date, running each query once however many
// pages share it. Clearing first_change makes the next commit start a new delay period; a timer
// still pending merely finds less to do.
void internal::rerun_queries(lock_type& lock) {
    APPLOG_ASSERT(lock);
    APPLOG(applog::log_level::debug) << "rerun_queries: start";
    first_change.reset();
    std::map<json::value, array_update_struct> by_key;
    for (auto const& [handle, page] : page_map) {
        auto const& [key, result] = **page.array_iterator;
        if (page.active && result.stale) {
            APPLOG(applog::log_level::debug) << "rerun_queries: needs update " << json_text(key);
            auto& u = by_key[key];
            u.query = key;
            u.handles.push_back(handle);
            // Doubling leaves room for a window bonus below the page priority: priority 0 with a
            // window gives 1, priority 1 without gives 2. A shared result takes the highest value
            // among its pages.
            std::int64_t const p = 2 * page.priority + (page.start.is_null() ? 0 : 1);
            u.priority = u.priority ? std::max(*u.priority, p) : p;
        } else {
            APPLOG(applog::log_level::debug)
                << (page.active ? "rerun_queries: not stale " : "rerun_queries: not active ")
                << json_text(key);
        }
    }
    std::vector<array_update_struct> updates;
    for (auto& [key, u] : by_key)
        updates.push_back(std::move(u));
    // Highest priority runs first; the stable sort leaves equal ones in key order.
    std::stable_sort(
        updates.begin(), updates.end(),
        [](array_update_struct const& a, array_update_struct const& b) { return a.priority > b.priority; });
    for (auto const& u : updates)
        rerun_query(lock, u.query, u.handles);
    // Reset only after the loop, because the updates sent above report it to the client as the
    // "primary" flag.
    primary = false;
    APPLOG(applog::log_level::debug) << "rerun_queries: done";
}

// Replaces a stored result and updates the given pages. Unlike run_and_store, it catches
// exceptions: a failure becomes an empty array with null length, so one broken query does not stop
// the others in the same pass.
void internal::rerun_query(lock_type& lock, json::value const& key, std::vector<json::value> const& handles) {
    APPLOG_ASSERT(lock);
    auto s = session.lock();
    if (!s) {
        APPLOG(applog::log_level::warning) << "rerun_query failed (state object gone)";
        return;
    }
    auto const array = array_map.find(key);
    APPLOG_ASSERT(array != array_map.end());
    APPLOG(applog::log_level::info) << "rerun_query: calling " << describe(key);
    run_result r;
    try {
        StaticArray::refuse_nested_producer(method_of(key));
        r = run_query(*s, key, "rerun_query");
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::warning) << "rerun_query: exception " << e.what();
        r.value = json::value();
    }
    array_type& result = array->second;
    // Copied before the items are replaced, since update_page needs the previous rows to compute
    // each page's delta.
    json::array const old_items = result.items;
    if (r.hint) result.max_delay_hint = r.hint;
    if (r.value.is_type<json::array>()) {
        result.items = r.value.get<json::array>();
        result.length = json::value(static_cast<long long>(result.items.size()));
        result.tables = r.tables;
    } else {
        APPLOG(applog::log_level::warning) << "rerun_query: method did not return an array";
        // The table list of the last good run is kept, so a later change to those tables makes the
        // result stale and gives the method another try. Until then, client calls that need the
        // array see the null length and throw.
        result.items = json::array();
        result.length = json::value();
    }
    result.stale = false;
    std::int64_t const prev = result.seq;
    result.seq = ++seq;
    APPLOG(applog::log_level::debug) << "rerun_query: prev " << prev << " seq " << result.seq;
    for (auto const& h : handles) {
        auto page = page_map.find(h);
        APPLOG_ASSERT(page != page_map.end());
        APPLOG_ASSERT(page->second.active);
        update_page(page, old_items, result, primary, "rerun_query");
    }
}

// ----- the session's object ----------------------------------------------------------------------------

ActiveQuery::ActiveQuery() = default;

ActiveQuery::~ActiveQuery() = default;

// May be called once per object. state is assigned last, so a missing protocol or connection
// throws without leaving a half-built object behind. The session is stored weakly.
void ActiveQuery::set_state(boost::shared_ptr<comm::state> const& session) {
    APPLOG_ASSERT(!state);
    auto p = session->get_protocol();
    if (!p) throw comm::connection_failure("protocol not available");
    if (!p->get_connection()) throw comm::connection_failure("connection not available");
    auto s = boost::make_shared<internal>();
    s->session = session;
    s->strand = p->strand();
    s->timer = boost::make_shared<internal::timer_type>(s->strand);
    state = s;
}

// Stops only the pending timer; handles, results and history remain. Calling it before set_state
// is harmless.
void ActiveQuery::cancel() {
    if (!state) return;
    internal::lock_type lock(state->mutex);
    APPLOG(applog::log_level::info) << "ActiveQuery: cancel";
    if (state->timer) {
        boost::system::error_code ec;
        state->timer->timer.cancel(ec);
    }
}

// Opens a handle on a query, reusing a stored current result if there is one. Its reply holds
// handle, seq and length, plus the rows when a start or end was given. The method runs while the
// mutex is held.
json::value_puller ActiveQuery::queryBegin(json::object const& args) {
    APPLOG_ASSERT(state);
    json::string const method = member(args, "method").get<json::string>();
    json::object const call_args = member(args, "args").get<json::object>();
    StaticArray::refuse_nested_producer(method);

    internal& s = *state;
    internal::lock_type lock(s.mutex);
    auto comm_state = s.session.lock();
    APPLOG_ASSERT(comm_state);
    json::value const key = make_key(method, call_args);
    // Done before the lookup, so pending changes are delivered to existing pages first and an
    // active stale result is refreshed in place instead of being run again below.
    s.rerun_queries(lock);
    auto result = s.array_map.find(key);
    if (result == s.array_map.end() || result->second.stale)
        result = s.run_and_store(lock, *comm_state, key, "queryBegin");
    if (result->second.length.is_null()) throw std::runtime_error("array data invalid");

    json::value const handle = new_query_handle();
    json::object reply;
    reply[json::string("handle")] = handle;
    auto& page = s.page_map[handle];
    s.page_set(page, result);
    page.priority = member(args, "priority").get_safe<long long>(0);
    page.set_active(member(args, "active").get_safe<bool>(true));
    page.debug = member(args, "debug").get_safe<bool>(false);
    page.seq = json::value(static_cast<long long>(result->second.seq));
    reply[json::string("seq")] = page.seq;
    json::value const start = member(args, "start");
    json::value const end = member(args, "end");
    if (!start.is_null() || !end.is_null()) {
        // Asking for rows makes the page active even if the call said otherwise. A missing start
        // is stored as 0, because a non-null start is what marks a page as having a window; a
        // missing end stays null and follows the array's size.
        page.set_active(true);
        auto const n = static_cast<std::int64_t>(result->second.items.size());
        long long const first = start.get_safe<long long>(0);
        page.start = json::value(first);
        page.end = end;
        auto const w = StaticArray::slice_bounds(first, end.get_safe<long long>(n), n);
        json::array const& items = result->second.items;
        reply[json::string("data")] =
            json::value(json::array(items.begin() + w.start, items.begin() + w.end));
    }
    reply[json::string("length")] = result->second.length;
    s.log_counts();
    return json::value_puller(json::value(std::move(reply)));
}

// Returns a range of rows and remembers it as the window for later deltas. The page is made active
// first, because rerun_queries ignores inactive pages.
json::value_puller ActiveQuery::queryPage(json::object const& args) {
    APPLOG_ASSERT(state);
    internal& s = *state;
    internal::lock_type lock(s.mutex);
    auto page = s.find_page(member(args, "handle"));
    page->second.set_active(true);
    auto result = *page->second.array_iterator;
    if (result->second.stale) {
        // Clears the window so the rerun sends no delta for it: the stored rows may already have
        // been released, and the reply carries the fresh ones. A changed length is still notified.
        page->second.start = json::value();
        page->second.end = json::value();
        s.rerun_queries(lock);
    }
    if (result->second.length.is_null()) throw std::runtime_error("array data invalid");
    json::array const items = result->second.items;
    auto const n = static_cast<std::int64_t>(items.size());
    long long const first = member(args, "start").get_safe<long long>(0);
    json::value const end = member(args, "end");
    page->second.start = json::value(first);
    page->second.end = end;
    auto const w = StaticArray::slice_bounds(first, end.get_safe<long long>(n), n);
    return json::value_puller(items, items.begin() + w.start, items.begin() + w.end);
}

// Points an existing handle at another query. Method or args left out are taken from the current
// key, so a client can change just the arguments, for example to sort differently.
json::value_puller ActiveQuery::querySwitch(json::object const& args) {
    APPLOG_ASSERT(state);
    json::value const method_arg = member(args, "method");
    if (method_arg.is_type<json::string>())
        StaticArray::refuse_nested_producer(method_arg.get<json::string>());

    internal& s = *state;
    internal::lock_type lock(s.mutex);
    auto comm_state = s.session.lock();
    APPLOG_ASSERT(comm_state);
    auto page = s.find_page(member(args, "handle"));
    json::value const current_key = (*page->second.array_iterator)->first;
    json::string const method = method_arg.get_safe<json::string>(method_of(current_key));
    json::object const call_args = member(args, "args").get_safe<json::object>(args_of(current_key));
    json::value const key = make_key(method, call_args);
    s.rerun_queries(lock);
    auto result = s.array_map.find(key);
    if (result == s.array_map.end() || result->second.stale)
        result = s.run_and_store(lock, *comm_state, key, "querySwitch");
    if (result->second.length.is_null()) throw std::runtime_error("array data invalid");
    // Must come before page_switch_to, which may retire and erase the old result whose rows the
    // delta starts from. An inactive page gets no message here, and its old length stays recorded
    // until it is activated.
    if (page->second.active) {
        json::array const old_items = (*page->second.array_iterator)->second.items;
        s.update_page(page, old_items, result->second, true, "querySwitch");
    }
    s.page_switch_to(page->second, result);
    s.log_counts();
    return json::value_puller(json::value());
}

// Changes priority or activity of a page. The window is dropped on every call, so later updates
// carry only the length until queryPage sets a new one.
json::value ActiveQuery::queryState(json::object const& args) {
    APPLOG_ASSERT(state);
    internal& s = *state;
    internal::lock_type lock(s.mutex);
    json::value const handle = member(args, "handle");
    auto page = s.find_page(handle);
    page->second.start = json::value();
    page->second.end = json::value();
    json::value const priority = member(args, "priority");
    if (!priority.is_null()) page->second.priority = priority.get<long long>();
    json::value const active = member(args, "active");
    if (!active.is_null()) {
        page->second.set_active(active.get<bool>());
        if (page->second.active) {
            auto const& result = (*page->second.array_iterator)->second;
            if (result.stale) {
                s.rerun_queries(lock);
            } else if (page->second.length != result.length) {
                page->second.length = result.length;
                json::object m;
                m[json::string("handle")] = handle;
                m[json::string("primary")] = json::value(true);
                m[json::string("length")] = result.length;
                if (auto session = s.session.lock())
                    session->notify("QueryUpdate", json::value(std::move(m)));
            }
        }
    }
    return json::value();
}

json::value ActiveQuery::queryEnd(json::object const& args) {
    APPLOG_ASSERT(state);
    internal& s = *state;
    internal::lock_type lock(s.mutex);
    s.page_release(s.find_page(member(args, "handle")));
    s.log_counts();
    return json::value();
}

// Takes effect only when called on the thread that is running the query method, since run_query
// reads the value right after the method returns. Seconds may be fractional: check_changes turns
// 0.25 into 250 ms.
void ActiveQuery::hint_max_delay(float seconds) {
    APPLOG_ASSERT(seconds > 0);
    if (!hints.get()) hints.reset(new hints_record());
    hints->max_delay = seconds;
}

// Reports the table and the priority marker as modified on the same connection, so the check after
// commit uses the short delays. Outside a transaction it does nothing.
void ActiveQuery::hint_priority(dba::table const& t) {
    dba::db_sqlite const db = t.connection();
    if (!db.current_transaction()) return;
    db.table_modified(t.qualified_table_name());
    db.table_modified(std::string(internal::priority_table));
}

} // namespace Logic
