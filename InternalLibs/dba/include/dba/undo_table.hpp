#pragma once

// A declared table whose deletes can be undone. Its first column is a delete marker (NULL: live, 1:
// deleted and awaiting purge); every statement the table object builds skips marked rows. A delete
// returns a handle on the rowids it marked: undelete() with it clears the marks, and when the last copy
// of the handle goes while rows are still marked they are purged for good, in a unique transaction of
// their own once the releasing thread's transactions on the connection have ended. Marked rows stay in
// the SQL table, so the reference triggers still treat them as present.
//
//     dba::undo_table::delete_handle h = albums.deleteWhere(albums.albumid == id);
//     ...
//     albums.undelete(h);   // or let h go to purge

#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "dba/column.hpp"
#include "dba/table.hpp"

namespace dba {

class undo_table : public table {
  public:
    using delete_handle = boost::shared_ptr<const std::set<long long>>;
    using purge_hook = boost::function<void(std::set<long long> const&)>;
    using deleted_rows_function = boost::function<void(db_sqlite const&, long)>;

    undo_table(std::string const& name, std::string const& marker_name, db_sqlite const& connection);

    virtual void undeletePreHook(std::set<long long> const&) {}
    virtual void undeletePostHook(std::set<long long> const&) {}
    // Sees the rowids about to be purged (those of a released handle that are still marked).
    virtual purge_hook purgePreHook() { return {}; }
    // The number of rows just marked (positive) or unmarked (negative).
    virtual void deletedRowsChanged(long) {}
    // Told the negated number of purged rows; it must not need the table object, which may be gone.
    virtual deleted_rows_function deletedRowsFunction() { return {}; }

    // Marks the live rows that match; the standing filter always applies.
    delete_handle deleteWhere(sql_boolean const& condition);
    // Clears the marks of the handle's rows; once committed, releasing the handle purges nothing.
    unsigned undelete(delete_handle const& handle);
    // Deletes every marked row at once, whoever holds their handles.
    unsigned purgeDeleted();

    column<int> marker;
};

} // namespace dba
