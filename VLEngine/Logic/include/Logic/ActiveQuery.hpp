#pragma once
// The live queries of one interface session. A live query is a call of a method that returns an array,
// kept together with the tables the call read. Pages (named by query handles, Data::QueryHandle ids with
// token "qh", counted 1, 2, 3, ... across the process) show a window of a result; pages that ask for the
// same method with equal arguments share one result. When a committed change touches a table a result
// was read from, the result turns stale; a stale result with an active page is run again after a short
// wait and each active page receives "QueryUpdate" with the difference of its window:
//   - 50 ms after the last change, at most 500 ms after the first, when the change came from a call of
//     this session ("primary" true) or its transaction marked the pseudo table "{PRIORITY}";
//   - otherwise 1000 ms after the last change, at most 5000 ms after the first;
//   - a method can shorten the cap of its own result with hint_max_delay.
// Results that no page uses stay in a history of 20 and are reused without a call.
//
// Each query method holds the session's query mutex for its whole run, including the producing
// method, so a producing method may not itself be an array or live-query method; such a call is refused
// before anything is locked or stored. A run forbids writing (the table observer refuses unique
// transactions).

#include "json/puller.hpp"
#include "json/value.hpp"

#include <boost/shared_ptr.hpp>

namespace comm {
class state;
}

namespace dba {
class table;
}

namespace Logic {

class ActiveQuery {
  public:
    struct internal;

    ActiveQuery();
    ~ActiveQuery();
    ActiveQuery(ActiveQuery const&) = delete;
    ActiveQuery& operator=(ActiveQuery const&) = delete;

    // Creates the session's live-query state once its connection is established (assertion "!state"
    // when called twice); comm::connection_failure when the session has no protocol or connection.
    void set_state(boost::shared_ptr<comm::state> const& session);
    // Cancels a pending refresh wait. Pages and results stay until the session goes.
    void cancel();

    json::value_puller queryBegin(json::object const& args);
    json::value_puller queryPage(json::object const& args);
    json::value_puller querySwitch(json::object const& args);
    json::value queryState(json::object const& args);
    json::value queryEnd(json::object const& args);

    // Called by a method while it runs as a live query: bounds the refresh wait of its result to that
    // many seconds (assertion "seconds > 0").
    static void hint_max_delay(float seconds);
    // Marks the table and "{PRIORITY}" as modified in the calling thread's current transaction on the
    // table's connection, so that results read from it refresh after the short wait.
    static void hint_priority(dba::table const& t);

    // The state, for the refresh machinery and its tests; empty before set_state.
    boost::shared_ptr<internal> const& get_state() const { return state; }

  private:
    boost::shared_ptr<internal> state;
};

} // namespace Logic
