/*
 * Queues face and person events with the database so that they go to the global event pool after
 * the commit, not at the moment of the call.
 */
#include "Data/Lib_FacesEvents.hpp"
#include "Data/Lib_PersonsEvents.hpp"

#include <boost/function.hpp>

#include "comm/event_pool.hpp"

namespace Data::Lib {

namespace {

template <class E> void post_event(dba::db_sqlite const& db, E const& event) {
    comm::event_pool::wrapped_event<E> const wrapped{&comm::global_event_pool(), event};
    // boost::function stores its own copy of the wrapper, so the local may end here.
    db.call_after_commit(boost::function<void()>(wrapped));
}

} // namespace

void post_after_commit(dba::db_sqlite const& db, FacesAssigned const& event) {
    post_event(db, event);
}

void post_after_commit(dba::db_sqlite const& db, FacesDeleted const& event) {
    post_event(db, event);
}

void post_after_commit(dba::db_sqlite const& db, PersonsDeleted const& event) {
    post_event(db, event);
}

} // namespace Data::Lib
