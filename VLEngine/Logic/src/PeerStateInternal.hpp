#pragma once
// What the units of the peer library session share: the prologue of a library call (the library
// connection, one shared transaction and the permission check of the caller) and the readers of the
// argument object.

#include "Logic/PeerState.hpp"

#include "ui/Args.hpp"

#include "dba/transaction.hpp"

namespace Logic::peer_detail {

using arguments::arg;
using arguments::flag_arg;
using arguments::has_arg;

// One library call of a known, active peer: everything it reads sees one state of the library.
struct library_call {
    explicit library_call(PeerState::peer_info const& info)
        : db(PeerState::library_db()), transaction(db), check(db, info) {}

    dba::db_sqlite db;
    dba::shared_transaction transaction;
    PeerState::permission_check check;
};

inline json::value empty_array() {
    return json::value(json::array());
}

} // namespace Logic::peer_detail
