#pragma once
// "main.transfers": photos fetched from peers' libraries, one row per transfer, album and photo.

#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class Transfers : public dba::table {
  public:
    // Only waiting rows are fetched. Both 1 and 2 are held by the user, who may set 0, 1 or 2 on rows
    // below `failed`.
    enum transfer_state : int { waiting = 0, held_1 = 1, held_2 = 2, failed = 3, done = 4 };

    explicit Transfers(dba::db_sqlite const& db);

    dba::column<TransferId, dba::not_null | dba::const_column> transferid{this, "transferid"};
    // NULL when the photo goes into no album.
    dba::column<AlbumId, dba::const_column> transfer_albumid{this, "transfer_albumid"};
    dba::column<ImageId, dba::not_null | dba::const_column> transfer_imageid{this, "transfer_imageid"};
    // The account id of the peer whose library holds the photo.
    dba::column<std::string> transfer_peerid{this, "transfer_peerid"};
    dba::column<transfer_state, dba::not_null> transfer_state_{this, "transfer_state", "0"};

    std::vector<column_base*> primaryKey() override {
        return {&transferid, &transfer_albumid, &transfer_imageid};
    }

    // The id of a new transfer: one above both the last id handed out ("db/prev_transfer_id" of the
    // library configuration, which it updates) and the largest id in the table, so ids only grow, even
    // after a transfer is deleted. Runs in the unique transaction that inserts the transfer's rows.
    TransferId next_transfer_id();
    // Records the removal of the whole transfer, the reverse of its start.
    void record_delete(undo_state::record& r, TransferId const& id);
    // Undo operation: deletes every row of the transfer whose id (json form) it is given.
    static void delete_transfer(dba::db_sqlite const& db, json::value const& id);
};

} // namespace Data::Lib
