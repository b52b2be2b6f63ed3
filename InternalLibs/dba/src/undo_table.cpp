/*
 * Deletes rows in two stages, so that a deletion can be taken back. Deleting sets a marker column
 * and returns a shared handle with the row ids; undeleting clears the marker and, after the
 * commit, empties that set. When the last copy of a handle goes with ids still in it, its deleter
 * schedules a purge that removes the rows for good. The set is shared between the handle, the
 * pending purge and the after-commit call, and the marker in the database has the last word on
 * whether a row may be removed.
 */
#include "dba/undo_table.hpp"

#include <boost/bind/bind.hpp>
#include <boost/weak_ptr.hpp>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "statement_cache.hpp"

namespace dba {

using applog::log_level;

namespace {

using row_set = std::set<long long>;

// The set is sorted and free of duplicates, so 9, 3 and 5 give "3,5,9"; an empty set gives an
// empty string.
std::string id_list(row_set const& rows) {
    std::string out;
    for (long long id : rows) {
        if (!out.empty()) out += ",";
        out += std::to_string(id);
    }
    return out;
}

// " WHERE _ROWID_ IN (<rows>) AND <marker> IS NOT NULL", with the row ids bound.
detail::expression marked_rows(row_set const& rows, std::string const& marker) {
    // The atom carries the ids twice, as the text of the list and as bound integers in the same
    // order.
    detail::atom_type ids(id_list(rows));
    auto values = std::make_shared<detail::bound_list>();
    values->reserve(rows.size());
    for (long long id : rows)
        values->push_back(detail::bound_integer(id));
    ids.values = std::move(values);
    // The marker test protects rows that were undeleted after the ids were collected: their ids
    // still match, but their marker is NULL again.
    return detail::expression(detail::atom_list{detail::atom_type(" WHERE _ROWID_ IN ("), std::move(ids),
                                                detail::atom_type(") AND " + marker + " IS NOT NULL")},
                              {});
}

// Runs a rendered statement on the handle through the connection's cache, calling `row` for each row;
// returns the number of rows changed.
template <class Row>
int run_bound(detail::read_handle const& h, detail::bound_sql const& sql, Row const& row) {
    detail::cached_statement cached(h, sql);
    sqlite::stmt const& s = cached.statement();
    // The first step already executes the statement, so an UPDATE or DELETE does its work even
    // though the loop body is not entered.
    for (bool more = cached.first_step(); more; more = sqlite::step(s))
        row(s);
    // SQLite counts changes for INSERT, UPDATE and DELETE, so the result means nothing after a
    // SELECT; the callers that select ignore it.
    return sqlite::changes(h.db);
}

// Deletes the rows of a released handle that are still marked. Never throws: a failure leaves the rows
// marked for purgeDeleted().
void purge(boost::shared_ptr<row_set const> const& rows, std::string const& table_name,
           std::string const& marker, undo_table::purge_hook const& hook,
           undo_table::deleted_rows_function const& deleted_rows, db_sqlite const& db) {
    try {
        unique_transaction t(db);
        detail::write_handle& h = db.current_write_handle();
        detail::expression const where = marked_rows(*rows, marker);
        // The hook gets the ids that are still marked, not those the handle names: if one of 5
        // rows was undeleted, it receives 4. It runs before the DELETE, while the rows can still
        // be read, and an exception from it skips the DELETE.
        if (hook) {
            std::string const select = "SELECT _ROWID_ FROM " + table_name;
            APPLOG(log_level::info) << "DB: " << select << where.render(nullptr, "");
            detail::bound_sql sql;
            sql.text = select;
            where.render_bound(nullptr, "", sql);
            sql.text += ';';
            row_set marked;
            run_bound(h, sql, [&](sqlite::stmt const& s) { marked.insert(sqlite::column_int64(s, 0)); });
            APPLOG(log_level::info) << "DB: " << marked.size() << " rows";
            hook(marked);
        }
        std::string const remove = "DELETE FROM " + table_name;
        APPLOG(log_level::info) << "DB: " << remove << where.render(nullptr, "");
        detail::bound_sql sql;
        sql.text = remove;
        where.render_bound(nullptr, "", sql);
        sql.text += ';';
        int const count = run_bound(h, sql, [](sqlite::stmt const&) {});
        APPLOG(log_level::info) << "DB: " << count << " rows affected";
        // Negative because these rows were added to the count when they were marked.
        if (count != 0 && deleted_rows) deleted_rows(db, -static_cast<long>(count));
        t.commit();
        // Fewer rows than named is no reason to fail, since some may have been undeleted or purged
        // in the meantime.
        if (static_cast<std::size_t>(count) != rows->size())
            APPLOG(log_level::warning)
                << "DB: delete of " << rows->size() << " rows only affected " << count << " rows";
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "DB: exception during cleanup: " << e.what();
    }
}

// Runs when the last copy of a delete handle goes: rows still named are purged once the releasing
// thread's transactions on the connection have ended.
struct handle_deleter {
    // Everything the purge needs is copied in, because the handle may outlive the undo_table it
    // came from. The db copy also keeps the connection open for as long as the handle exists.
    std::string table_name;
    std::string marker;
    db_sqlite db;
    undo_table::purge_hook hook;
    undo_table::deleted_rows_function deleted_rows;

    void operator()(row_set const* p) const {
        // Takes ownership first, so the set is freed on every path; the bound call below holds
        // another reference until the purge has run.
        boost::shared_ptr<row_set const> rows(p);
        // Empty when the condition matched nothing or when a committed undelete cleared the set.
        if (rows->empty()) return;
        // A shared_ptr deleter must not throw, so a failure to schedule the purge ends in the log.
        try {
            db.call_transaction_safe(
                boost::bind(&purge, rows, table_name, marker, hook, deleted_rows, boost::placeholders::_1));
        } catch (std::exception const& e) {
            APPLOG(log_level::warning) << "DB: exception during cleanup: " << e.what();
        }
    }
};

// The weak pointer keeps a pending call from prolonging the set's life; if the handle is gone by
// then, there is nothing to clear. Casting const away is allowed because deleteWhere creates the
// set as a non-const object.
void empty_rows(boost::weak_ptr<row_set const> const& weak) {
    if (boost::shared_ptr<row_set const> rows = weak.lock()) const_cast<row_set&>(*rows).clear();
}

} // namespace

undo_table::undo_table(std::string const& name, std::string const& marker_name, db_sqlite const& connection)
    : table(name, connection), marker(this, marker_name) {
    // Marked rows drop out of the table's filter. As deleteWhere adds that filter to its
    // condition, a second delete cannot mark a row again or name it in another handle.
    apply_filter(marker.isNull());
    marker.selected = false;
}

undo_table::delete_handle undo_table::deleteWhere(sql_boolean const& given) {
    throw_if_dirty();
    throw_if_not_unique_transaction();
    sql_boolean const condition = filter() && given;
    deletePreHook(condition);
    std::string const qualified = qualified_table_name();
    detail::bound_sql where;
    // A condition that is always true adds no WHERE clause at all.
    if (!condition.is_true()) {
        where += " WHERE ";
        condition.render_bound(this, qualified, where);
    }
    db_sqlite const db = connection();
    // The raw pointer stays non-const so the set can be filled after the handle owns it. The
    // handle is made before the query runs, so an exception from there on still frees the set.
    auto* rows = new row_set;
    delete_handle handle(
        rows, handle_deleter{qualified, marker.column_name, db, purgePreHook(), deletedRowsFunction()});
    detail::bound_sql select;
    // The ids must be read before the update: once the marker is set, the filter inside the
    // condition no longer matches these rows.
    select.text = "SELECT _ROWID_ FROM " + qualified + where.text + ";";
    select.parameters = where.parameters;
    run_bound(db.current_write_handle(), select,
              [&](sqlite::stmt const& s) { rows->insert(sqlite::column_int64(s, 0)); });
    if (rows->empty()) return handle;
    std::string const head = "UPDATE " + qualified + " SET " + marker.column_name + "=1";
    detail::bound_sql update;
    update.text = head + where.text + ";";
    update.parameters = where.parameters;
    // The update reuses the select's WHERE text and parameters, so both see the same rows. The
    // lambda builds the same statement through render() instead of render_bound().
    unsigned const n = exec_bound(update, [&] {
        return head + (condition.is_true() ? std::string() : " WHERE " + condition.render(this, qualified)) +
               ";";
    });
    // Both statements run in one unique transaction with one condition: a difference means the
    // database is not what the layer believes, and the transaction must not commit.
    APPLOG_ASSERT(n == rows->size());
    // Marking 3 rows reports +3; undelete or the purge later reports -3 for the same rows, which
    // brings the count back to where it was.
    if (n != 0) {
        db.table_modified(qualified);
        deletedRowsChanged(static_cast<long>(n));
    }
    deletePostHook(condition);
    return handle;
}

unsigned undo_table::undelete(delete_handle const& handle) {
    throw_if_dirty();
    throw_if_not_unique_transaction();
    // A null handle, or one already emptied by a committed undelete, returns 0 before any hook is
    // called.
    if (!handle || handle->empty()) return 0;
    row_set const& rows = *handle;
    undeletePreHook(rows);
    std::string const qualified = qualified_table_name();
    std::string const head = "UPDATE " + qualified + " SET " + marker.column_name + "=NULL";
    detail::expression const where = marked_rows(rows, marker.column_name);
    detail::bound_sql sql;
    sql.text = head;
    where.render_bound(nullptr, "", sql);
    sql.text += ';';
    unsigned const n = exec_bound(sql, [&] { return head + where.render(nullptr, "") + ";"; });
    db_sqlite const db = connection();
    if (n != 0) {
        db.table_modified(qualified);
        deletedRowsChanged(-static_cast<long>(n));
    }
    // Rows can be missing without an error in this layer, for instance when purgeDeleted ran while
    // the handle was still held, so this logs where deleteWhere asserts.
    if (n != rows.size())
        APPLOG(log_level::error) << base_name() << "undelete of " << rows.size() << " rows only affected "
                                 << n << " rows";
    // The ids are dropped only after the commit: if the transaction rolls back, the rows are still
    // marked and the handle must still be able to name them. Until then the set is intact, so the
    // post hook below sees it in full.
    db.call_after_commit(boost::bind(&empty_rows, boost::weak_ptr<row_set const>(handle)));
    undeletePostHook(rows);
    return n;
}

// Goes by the marker alone, so it also removes rows whose handles are still alive. A later purge
// of such a handle then finds fewer rows than it names and logs a warning.
unsigned undo_table::purgeDeleted() {
    throw_if_not_unique_transaction();
    return exec("DELETE FROM " + qualified_table_name() + " WHERE " + marker.column_name + " IS NOT NULL;");
}

} // namespace dba
