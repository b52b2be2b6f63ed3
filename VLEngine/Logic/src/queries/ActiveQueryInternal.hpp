#pragma once
// The machinery of the live queries (Logic/ActiveQuery.hpp): cached results, pages, the history, the
// commit callback and the refresh timing. Used inside the Logic library and by its tests.

#include "Logic/ActiveQuery.hpp"
#include "stdext/mutex.hpp"

#include "dba/db_sqlite.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Logic {

struct ActiveQuery::internal : boost::enable_shared_from_this<ActiveQuery::internal> {
    using connection_ptr = boost::shared_ptr<dba::db_sqlite::connection>;
    using weak_connection = boost::weak_ptr<dba::db_sqlite::connection>;
    using table_map = std::map<weak_connection, std::set<std::string>, boost::owner_less<weak_connection>>;
    using history_type = std::list<json::value>;
    using mutex_type = boostx::mutex<ActiveQuery>;
    using lock_type = mutex_type::scoped_lock;
    using ptime = boost::posix_time::ptime;
    using duration = boost::posix_time::time_duration;

    struct array_type {
        bool stale = false;
        json::array items;
        json::value length;
        table_map tables;
        std::int64_t seq = 0;
        std::int64_t active_count = 0;
        std::int64_t ref_count = 0;
        boost::optional<history_type::iterator> history_pos;
        boost::optional<float> max_delay_hint;
    };
    using array_map_type = std::map<json::value, array_type>;

    struct page_type {
        boost::optional<array_map_type::iterator> array_iterator;
        bool active = false;
        std::int64_t priority = 0;
        bool debug = false;
        json::value length;
        json::value start;
        json::value end;
        json::value seq;

        void set(array_map_type::iterator result);
        void set_active(bool b);
    };
    using page_map_type = std::map<json::value, page_type>;

    // One result to re-run and the handles of its active pages that need the update.
    struct array_update_struct {
        boost::optional<std::int64_t> priority;
        json::value query;
        std::vector<json::value> handles;
    };

    // What one run of a method gave.
    struct run_result {
        json::value value;
        table_map tables;
        boost::optional<float> hint;
    };

    // The timer with the strand it runs on; the strand keeps the I/O service alive longer than the timer.
    struct timer_type {
        explicit timer_type(boost::shared_ptr<boost::asio::io_context::strand> const& s)
            : strand(s), timer(s->context()) {}
        boost::shared_ptr<boost::asio::io_context::strand> strand;
        boost::asio::deadline_timer timer;
    };

    internal();
    ~internal();

    history_type history;
    array_map_type array_map;
    page_map_type page_map;
    std::set<weak_connection, boost::owner_less<weak_connection>> hooked_connections;
    boost::weak_ptr<comm::state> session;
    boost::shared_ptr<boost::asio::io_context::strand> strand;
    boost::shared_ptr<timer_type> timer;
    std::int64_t seq = 0;
    boost::optional<ptime> first_change;
    duration delay = boost::posix_time::milliseconds(0);
    duration max_delay = boost::posix_time::milliseconds(0);
    bool primary = false;
    mutex_type mutex;

    // The clock of the change check and how a wait is armed; the defaults are the UTC microsecond clock
    // and the session's timer with the timer handler on the session's strand.
    std::function<ptime()> now;
    std::function<void(duration)> arm;

    static char const* const priority_table;

    // The change check of one commit on `db` that modified `modified`; `own` when the committing thread
    // ran a call of this session.
    void check_changes(connection_ptr const& db, std::set<std::string> const& modified, bool own);
    // Brings up to date every stale result with an active page.
    void rerun_queries(lock_type& lock);
    void rerun_query(lock_type& lock, json::value const& key, std::vector<json::value> const& handles);

    // Runs the key's method on the session under the table observer; registers the commit callback on
    // every connection read when the value is an array. Exceptions pass.
    run_result run_query(comm::state& session, json::value const& key, char const* name);
    // Runs and stores the result under the key (queryBegin, querySwitch): std::runtime_error "method did
    // not return an array" stores nothing.
    array_map_type::iterator run_and_store(lock_type& lock, comm::state& session, json::value const& key,
                                           char const* name);
    void set_commit_callback(table_map const& tables);
    void update_page(page_map_type::iterator page, json::array const& old_items, array_type const& result,
                     bool primary_flag, char const* name);
    page_map_type::iterator find_page(json::value const& handle);
    void page_set(page_type& page, array_map_type::iterator result);
    void page_switch_to(page_type& page, array_map_type::iterator result);
    void page_release(page_map_type::iterator page);
    void retire(array_map_type::iterator result);
    void restore_from_history(array_map_type::iterator result);
    void log_counts();
};

} // namespace Logic
