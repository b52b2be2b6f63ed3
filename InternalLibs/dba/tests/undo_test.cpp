// Undo tables: soft deletes, undeletes and the purge when the last handle goes.

#include <gtest/gtest.h>

#include "dba/query.hpp"
#include "schema_fixture.hpp"

namespace {

using namespace schema_test;

// Shelves whose hooks report what they see.
struct watched_shelves : shelves {
    // Held through a shared pointer, because the functions returned by the hooks write to it and
    // may run later than the call that created them.
    struct record {
        std::vector<std::set<long long>> purged;
        long deleted_rows = 0;
    };
    boost::shared_ptr<record> seen;
    watched_shelves(dba::db_sqlite const& db, boost::shared_ptr<record> r)
        : shelves(db), seen(std::move(r)) {}

    purge_hook purgePreHook() override {
        // The copy of the pointer keeps the record alive inside the returned function, which does
        // not touch the table object at all.
        auto r = seen;
        return [r](std::set<long long> const& rows) { r->purged.push_back(rows); };
    }
    void deletedRowsChanged(long delta) override { seen->deleted_rows += delta; }
    deleted_rows_function deletedRowsFunction() override {
        auto r = seen;
        // Adds to the same total as deletedRowsChanged(), so the tests see the sum whichever way a
        // change is reported.
        return [r](dba::db_sqlite const&, long delta) { r->deleted_rows += delta; };
    }
};

void add_shelves(registered_schema& s, std::initializer_list<long long> ids) {
    dba::unique_transaction t(s.db);
    shelves sh(s.db);
    for (long long id : ids) {
        sh.shelfid.set(id);
        sh.label.set("shelf " + std::to_string(id));
        sh.insertOrIgnore();
    }
    t.commit();
}

// Marks the matching rows and commits, then hands the caller the handle that owns them. The rows
// stay in the file for as long as a handle is held; dropping the last one purges them.
dba::undo_table::delete_handle soft_delete(dba::db_sqlite const& db, shelves& sh, dba::sql_boolean const& c) {
    dba::unique_transaction t(db);
    auto h = sh.deleteWhere(c);
    t.commit();
    return h;
}

TEST(DbaUndo, MarkedRowsStayButAreNotSeen) {
    registered_schema s;
    add_shelves(s, {1, 2, 3});
    shelves sh(s.db);
    auto h = soft_delete(s.db, sh, sh.shelfid >= 2LL);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (std::set<long long>{2, 3}));
    // The live row has no marker, which prints as nothing after the bar; marked rows carry 1.
    EXPECT_EQ(s.cli("SELECT shelfid, _df FROM shelves ORDER BY shelfid;"), "1|\n2|1\n3|1");
    EXPECT_EQ(dba::query(dba::select_set(sh)), 1u);
    EXPECT_EQ(sh.shelfid.get(), 1);
    EXPECT_EQ(dba::count(sh), 1);
    {
        dba::unique_transaction t(s.db);
        EXPECT_TRUE(sh.deleteWhere(sh.shelfid >= 2LL)->empty()) << "marked rows are not marked again";
        sh.label.set(std::string("relabelled"));
        // The condition true matches all three rows, but 2 and 3 are marked, so one update
        // remains.
        EXPECT_EQ(sh.updateWhere(true), 1u) << "updates skip marked rows";
        t.commit();
    }
    // Marked rows still hold their references: a book can name a marked shelf.
    EXPECT_EQ(s.cli("INSERT INTO books VALUES (1, 2); SELECT count(*) FROM books;", true), "1");
    h.reset();
    EXPECT_EQ(s.cli("SELECT group_concat(shelfid) FROM shelves; SELECT count(*) FROM books;"), "1\n0")
        << "the purge deletes the marked rows, and the triggers cascade";
}

TEST(DbaUndo, UndeleteRestoresTheExactFile) {
    registered_schema s;
    add_shelves(s, {1, 2, 3, 4, 5});
    // Taken before any delete. The dump has the whole content as text, so a marker left behind
    // would show up as a difference.
    std::string const before = db_test::cli(s.file, ".dump");
    shelves sh(s.db);
    auto first = soft_delete(s.db, sh, sh.shelfid == 2LL);
    auto second = soft_delete(s.db, sh, sh.shelfid > 3LL);
    EXPECT_NE(db_test::cli(s.file, ".dump"), before);
    // Undoes the newest delete first. Pointers are used so that no copy of a handle keeps rows
    // owned beyond the resets below.
    for (auto const* h : {&second, &first}) {
        dba::unique_transaction t(s.db);
        // The handle still has its ids here and loses them only on commit: two for second (4 and
        // 5), one for first (2).
        EXPECT_EQ(sh.undelete(*h), (*h)->size());
        t.commit();
        EXPECT_TRUE((*h)->empty()) << "a committed undelete empties the handle";
    }
    // Both handles are empty by now, so releasing them must delete nothing and leave the dump
    // unchanged.
    first.reset();
    second.reset();
    EXPECT_EQ(db_test::cli(s.file, ".dump"), before);
}

TEST(DbaUndo, ReleaseAfterUndeleteAndRollback) {
    registered_schema s;
    add_shelves(s, {1, 2});
    shelves sh(s.db);
    auto h = soft_delete(s.db, sh, sh.shelfid == 1LL);
    {
        dba::unique_transaction t(s.db);
        sh.undelete(h);
        t.rollback();
    }
    EXPECT_EQ(h->size(), 1u) << "a rolled-back undelete keeps the handle";
    // The rollback left shelf 1 marked and still listed in the handle, so this release deletes it.
    h.reset();
    EXPECT_EQ(s.cli("SELECT group_concat(shelfid) FROM shelves;"), "2") << "the release purges";
}

TEST(DbaUndo, ReleaseInsideATransactionWaitsForItsEnd) {
    registered_schema s;
    add_shelves(s, {1, 2, 3});
    auto seen = boost::make_shared<watched_shelves::record>();
    watched_shelves sh(s.db, seen);
    auto h = soft_delete(s.db, sh, sh.shelfid <= 2LL);
    EXPECT_EQ(seen->deleted_rows, 2);
    // shelf 1 comes back before the handle goes: the purge hook sees only shelf 2.
    {
        dba::unique_transaction t(s.db);
        sh.marker.set_null();
        // The false lets the update reach a marked row, which the default skips. Clearing the
        // marker brings shelf 1 back without the handle knowing.
        sh.updateWhere(sh.shelfid == 1LL, false);
        t.commit();
    }
    {
        dba::unique_transaction outer(s.db);
        {
            dba::unique_transaction inner(s.db);
            // The last handle goes inside two levels. The purge has to wait for the outer commit,
            // since the inner one could still be undone with it.
            h.reset();
            inner.commit();
        }
        EXPECT_TRUE(seen->purged.empty()) << "no purge inside the enclosing transaction";
        outer.commit();
    }
    ASSERT_EQ(seen->purged.size(), 1u);
    // The handle listed 1 and 2, but the hook is given only rows that are still marked.
    EXPECT_EQ(seen->purged[0], (std::set<long long>{2}));
    EXPECT_EQ(seen->deleted_rows, 1);
    EXPECT_EQ(s.cli("SELECT group_concat(shelfid) FROM shelves;"), "1,3");
}

TEST(DbaUndo, PurgeDeletedAndTheLateRelease) {
    registered_schema s;
    add_shelves(s, {1, 2, 3});
    shelves sh(s.db);
    auto h = soft_delete(s.db, sh, sh.shelfid != 2LL);
    // A condition that matches nothing still yields a handle, holding an empty set.
    auto nothing = soft_delete(s.db, sh, sh.shelfid == 9LL);
    EXPECT_TRUE(nothing->empty());
    {
        dba::unique_transaction t(s.db);
        // Removes shelves 1 and 3 at once although h still lists them, so its later release finds
        // 0 of 2 rows and logs a warning.
        EXPECT_EQ(sh.purgeDeleted(), 2u);
        t.commit();
    }
    db_test::captured_log log;
    h.reset();
    nothing.reset();
    EXPECT_EQ(log.sink->lines_with("WARNING: DB: delete of 2 rows only affected 0 rows").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("DELETE FROM").size(), 1u) << "an empty handle purges nothing";
    {
        dba::unique_transaction t(s.db);
        sh.undelete(nullptr);
        try {
            sh.label.set(std::string("x"));
            // h is null after its reset, and null alone is accepted above, so the refusal comes
            // from the pending label.
            sh.undelete(h);
            ADD_FAILURE() << "undelete ran with values pending";
        } catch (dba::logic_error const& e) {
            EXPECT_STREQ(e.what(), "no insert or update following the setting of values");
        }
        // The refused call leaves the label pending, so it is dropped here before the table is
        // used no further.
        sh.clearValues();
        sh.clear_dirty();
    }
    EXPECT_EQ(s.cli("SELECT group_concat(shelfid) FROM shelves;"), "2");
}

} // namespace
