#pragma once
// "main.albums": the album tree. Every album has an optional parent, a type name ("fixed" unless given),
// a name, three derived dates, an optional thumbnail photo and the thumbnail's change counter. Deletes
// are soft: a deleted album stays marked until its delete handle is released, and the library's
// "db/soft_delete_count" follows the marked rows.

#include <set>
#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "Data/VariablePrecisionDateTypeOps.hpp"
#include "dba/column.hpp"
#include "dba/undo_table.hpp"

namespace Data::Lib {

class Albums : public dba::undo_table {
  public:
    explicit Albums(dba::db_sqlite const& db);

    dba::column<AlbumId, dba::not_null | dba::const_column> albumid{this, "albumid"};
    dba::column<AlbumId> album_parentid{this, "album_parentid"};
    dba::column<std::string, dba::not_null> album_type{this, "album_type", "'fixed'"};
    dba::column<std::string, dba::not_null> album_name{this, "album_name"};
    dba::column<variable_precision_date> date_first{this, "date_first"};
    dba::column<variable_precision_date> date_median{this, "date_median"};
    dba::column<variable_precision_date> date_last{this, "date_last"};
    dba::column<ImageId> thumbid{this, "thumbid"};
    dba::column<bool, dba::not_null> thumb_auto{this, "thumb_auto", "0"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number", "0"};

    std::vector<column_base*> primaryKey() override { return {&albumid}; }
    void deletedRowsChanged(long count) override;
    deleted_rows_function deletedRowsFunction() override;

    // Writes the values set on the columns to the live row whose "albumid" the current row holds;
    // the number of rows changed (0 or 1). Needs a unique transaction.
    int updateRow();
    // The same for the live row with that id.
    int updateRow(AlbumId const& id);
    // Soft-deletes that row.
    delete_handle deleteRow(AlbumId const& id);

    // Undo operations, replayed by undo records. Album ids are read from their integer json forms; no
    // argument names anything but values.
    // [[album id, parent or null], ...]; refuses a pair that would close a parent cycle.
    static void update_parents(dba::db_sqlite const& db, json::value const& pairs);
    // [album id, name].
    static void update_name(dba::db_sqlite const& db, json::value const& argument);
    static delete_handle delete_album_row(dba::db_sqlite const& db, json::value const& id);
    static void undelete_rows(dba::db_sqlite const& db, delete_handle const& handle);

    // Edits; each records its reverse and writes nothing when nothing would change.
    void set_name(undo_state::record& r, AlbumId const& album, std::string const& name);
    // std::invalid_argument "album cannot be moved under itself or its sub-albums" when the parent is one
    // of the albums or lies in their sub-trees; nothing is written or recorded then.
    void set_parents(undo_state::record& r, AlbumId const& parent, std::set<AlbumId> const& albums);
    void clear_parents(undo_state::record& r, std::set<AlbumId> const& albums);
    // Soft-deletes the albums with all their descendants under one delete handle.
    void delete_albums(undo_state::record& r, std::set<AlbumId> const& albums);
    // Moves the source's photos into the target, merges same-named children recursively, makes the
    // other children the target's and soft-deletes the source.
    void merge_into(undo_state::record& r, AlbumId const& target, AlbumId const& source);
    // Records the undo of the album's creation.
    void record_delete_row(undo_state::record& r, AlbumId const& album) const;
};

} // namespace Data::Lib
