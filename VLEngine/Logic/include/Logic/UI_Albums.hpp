#pragma once
// The destination of an album-writing interface method: the album that receives its photos or child
// albums, found by "ParentId" or made by "Name" (through the same routine as "newAlbum"), and the album
// type that governs the operation. Both run inside the caller's unique transaction; the creation of a
// new destination is recorded in the caller's undo record, so undoing the call deletes it again.
//
//     Data::undo_state::record r(ui.undo_store());
//     Logic::album_destination d = Logic::find_album_destination(db, r, args);
//     std::string const type = d.type ? *d.type : Logic::album_type_argument(args, "type not found");

#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "json/value.hpp"

#include <boost/optional.hpp>

#include <string>

namespace dba {
class db_sqlite;
}

namespace Logic {

struct album_destination {
    boost::optional<Data::Lib::AlbumId> album; // none: the top level
    boost::optional<std::string> type;         // the destination's type; none without a destination
};

// The album a "newAlbum" argument object names: found (Created false, only with "ConflictPolicy" above
// 0) or inserted (Created true). Failures: json::bad_get for a missing or non-string "Name";
// comm::not_found_error "album not found" (parent) and "album type not found"; std::runtime_error
// "album has invalid type"; std::logic_error "cannot place new album in non-hierarchy album";
// comm::data_error "album exists".
struct new_album_result {
    Data::Lib::AlbumId album;
    bool created = false;
};
new_album_result create_album(dba::db_sqlite const& db, json::object const& args);

// "Name" present: create_album with the same arguments (a created album's deletion goes into `r`);
// otherwise "ParentId". The destination must be a live album of a known type: comm::not_found_error
// "album not found", std::runtime_error "album has invalid type" (logged as library corruption).
album_destination find_album_destination(dba::db_sqlite const& db, Data::undo_state::record& r,
                                         json::object const& args);

// The album type named by "Type": std::invalid_argument "album type not specified" when it is absent
// or null, json::bad_get when it is not a string, comm::not_found_error `unknown_message` when no type
// has that name.
std::string album_type_argument(json::object const& args, char const* unknown_message);

} // namespace Logic
