// Undo records: recording order and json form, replay in one transaction, holds on soft-deleted rows,
// and records that this state did not issue.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Data/Lib_Albums.hpp"
#include "Data/UndoState.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "json/errors.hpp"

namespace undo_state_test_cases {

namespace {

using lib_test::exec;
using lib_test::scalar;

using Data::undo_state;

// Turns the outcome of a call into a string that the tests can compare: "none" for success,
// "bad_get" for a wrong json type, otherwise the exception's own message. The bad_get handler
// stands first so that the general one does not take its place.
std::string failure_of(std::function<void()> const& f) {
    try {
        f();
    } catch (json::bad_get const&) {
        return "bad_get";
    } catch (std::exception const& e) {
        return e.what();
    }
    return "none";
}

// Counts the rows without a deletion mark. A plain count(*) on albums includes the marked ones,
// and the tests compare the two to tell a soft delete from a purge.
long long live_albums(dba::db_sqlite const& db) {
    return scalar(db, "SELECT count(*) FROM albums WHERE _df IS NULL");
}

// File-level state, because the operations are recorded as plain function pointers and cannot
// carry a reference to the fixture. SetUp resets both variables, so nothing leaks from one test to
// the next.
std::vector<long long> trace;
bool fail_next = false;

void trace_op(dba::db_sqlite const&, json::value const& argument) {
    trace.push_back(argument.get<long long>());
}

// Has the other operation signature, taking the transaction itself instead of the database, and
// checks that the replay really holds a unique transaction.
void trace_in_transaction(dba::unique_transaction const& t, json::value const& argument) {
    EXPECT_TRUE(t.db().in_unique_transaction());
    trace.push_back(argument.get<long long>());
}

// Expects the argument as an array of album id and new name, such as [1, "renamed"].
void rename_album(dba::db_sqlite const& db, json::value const& argument) {
    Data::Lib::Albums a(db);
    a.album_name.set(std::string(argument.get<json::array>()[1].get<json::string>()));
    a.updateWhere(a.albumid == Data::Lib::AlbumId(argument.get<json::array>()[0].get<long long>()));
}

void maybe_fail(dba::db_sqlite const&, json::value const&) {
    if (fail_next) throw std::runtime_error("operation failed");
}

// Returns the handle of the soft delete, as record_op_with_hold needs it: the handle is what lets
// the marked rows outlive the replay.
undo_state::delete_handle delete_album(dba::db_sqlite const& db, json::value const& argument) {
    Data::Lib::Albums a(db);
    return a.deleteWhere(a.albumid == Data::Lib::AlbumId(argument.get<long long>()));
}

void undelete_albums(dba::db_sqlite const& db, undo_state::delete_handle const& h) {
    Data::Lib::Albums(db).undelete(h);
}

struct UndoState : ::testing::Test {
    lib_test::library lib;
    void SetUp() override {
        trace.clear();
        fail_next = false;
        exec(lib.db, "INSERT INTO albums(albumid, album_name) VALUES (1, 'a'), (2, 'b'), (3, 'c');");
    }
    // Soft-deletes one album and records the hold that takes it back.
    void delete_with_hold(undo_state::record& r, long long id) {
        dba::unique_transaction t(lib.db);
        Data::Lib::Albums a(lib.db);
        // The hold is recorded inside the transaction that marks the row, so the delete and the
        // handle for undoing it belong together.
        r.add_operation(lib.db, a.deleteWhere(a.albumid == Data::Lib::AlbumId(id)), &undelete_albums);
        t.commit();
    }
    // SQL does the comparison and yields 1 for equal names. The name is pasted between single
    // quotes, so it must not contain one.
    bool name_is(long long id, std::string const& name) {
        return scalar(lib.db, "SELECT album_name = '" + name +
                                  "' FROM albums WHERE albumid = " + std::to_string(id)) == 1;
    }
};

// With no operation recorded there is no database to name, so "db" is 0 and "ops" is empty.
// Replaying that must succeed and not fail on the unknown id 0.
TEST_F(UndoState, EmptyRecordIsZeroAndRunsNothing) {
    undo_state state;
    undo_state::record r(state);
    json::value j = r.to_json();
    EXPECT_EQ(j.get<json::object>()["db"], json::value(0LL));
    EXPECT_TRUE(j.get<json::object>()["ops"].get<json::array>().empty());
    EXPECT_EQ(failure_of([&] { state.execute(j); }), "none");
}

TEST_F(UndoState, OperationsRunLastRecordedFirstInOneTransaction) {
    undo_state state;
    undo_state::record r(state);
    r.record_op(lib.db, json::value(1), &trace_op);
    r.record_op(lib.db, json::value(2), &trace_in_transaction);
    r.record_op(lib.db, json::value(3), &trace_op);
    json::value j = r.to_json();
    json::array const& ops = j.get<json::object>()["ops"].get<json::array>();
    ASSERT_EQ(ops.size(), 3u);
    std::vector<long long> args;
    for (auto const& op : ops)
        args.push_back(op.get<json::array>()[1].get<long long>());
    // The json already holds the operations in reverse order of recording, so the replay walks it
    // from front to back and the trace below shows the same 3, 2, 1.
    EXPECT_EQ(args, (std::vector<long long>{3, 2, 1}));
    EXPECT_LT(j.get<json::object>()["db"].get<long long>(), undo_state::max_id);
    state.execute(j);
    EXPECT_EQ(trace, (std::vector<long long>{3, 2, 1}));
}

// The second replay fails at its hold operation; what ran before it in that replay is rolled back.
TEST_F(UndoState, SecondReplayFailsAtItsHoldAndCommitsNothing) {
    undo_state state;
    undo_state::record r(state);
    delete_with_hold(r, 2);
    // Recorded after the delete and therefore replayed before its hold. That order gives the
    // second replay something to roll back when the hold fails.
    r.record_op(lib.db, json::array{json::value(1), json::value("renamed")}, &rename_album);
    EXPECT_EQ(live_albums(lib.db), 2);
    json::value j = r.to_json();
    state.execute(j);
    EXPECT_EQ(live_albums(lib.db), 3);
    EXPECT_TRUE(name_is(1, "renamed"));
    // Puts the old name back, so that a rename surviving the second replay would be visible.
    exec(lib.db, "UPDATE albums SET album_name = 'a' WHERE albumid = 1");
    EXPECT_EQ(failure_of([&] { state.execute(j); }), "invalid undo operation");
    EXPECT_TRUE(name_is(1, "a")) << "the rename of the failed replay is rolled back";
    EXPECT_EQ(live_albums(lib.db), 3);
}

// A replay that fails after its hold operation keeps the hold: the rows stay recoverable and the
// record succeeds once the failure is gone.
TEST_F(UndoState, FailedReplayKeepsItsHoldsAndCanRunAgain) {
    undo_state state;
    undo_state::record r(state);
    // Recorded first so that it runs last, after the undelete has already happened within the same
    // replay. The failure must undo that undelete and still leave the hold usable.
    r.record_op(lib.db, json::value(), &maybe_fail);
    delete_with_hold(r, 2);
    json::value j = r.to_json();
    fail_next = true;
    EXPECT_EQ(failure_of([&] { state.execute(j); }), "operation failed");
    EXPECT_EQ(live_albums(lib.db), 2);
    EXPECT_EQ(scalar(lib.db, "SELECT count(*) FROM albums"), 3) << "the marked row is not purged";
    fail_next = false;
    EXPECT_EQ(failure_of([&] { state.execute(j); }), "none");
    EXPECT_EQ(live_albums(lib.db), 3);
}

// Records of another state (another session, or an earlier run) name nothing here.
TEST_F(UndoState, RecordsOfAnotherStateOrForgedFailAndChangeNothing) {
    undo_state first;
    undo_state second;
    undo_state::record r(first);
    r.record_op(lib.db, json::array{json::value(1), json::value("renamed")}, &rename_album);
    delete_with_hold(r, 3);
    undo_state::record other(second);
    // Gives the second state a database id and a function id of its own. The forged records below
    // borrow them to get past the database lookup and fail at a later step.
    other.record_op(lib.db, json::value(7), &trace_op);
    json::value other_json = other.to_json();
    long long second_db = other_json.get<json::object>()["db"].get<long long>();

    json::value j = r.to_json();
    json::array first_ops = j.get<json::object>()["ops"].get<json::array>();
    auto const with = [](json::value db, json::value ops) {
        json::object o;
        o["db"] = std::move(db);
        o["ops"] = std::move(ops);
        return json::value(std::move(o));
    };
    struct forged_case {
        char const* name;
        json::value record;
        char const* expected;
    };
    // The expected texts show how far each record gets. An unknown database id ends in "invalid
    // undo record"; a known one with a foreign, unknown or incomplete operation ends in "invalid
    // undo operation"; a value of the wrong json type ends in "bad_get".
    std::vector<forged_case> const cases{
        {"another state's record", j, "invalid undo record"},
        {"its operations under this state's database", with(second_db, first_ops), "invalid undo operation"},
        {"an unknown function id", with(second_db, json::array{json::array{json::value(1), json::value()}}),
         "invalid undo operation"},
        {"a one-element operation",
         with(second_db,
              json::array{json::array{
                  other_json.get<json::object>()["ops"].get<json::array>()[0].get<json::array>()[0]}}),
         "invalid undo operation"},
        {"ops missing", with(second_db, json::value()), "bad_get"},
        {"ops not an array", with(second_db, json::value("x")), "bad_get"},
        {"db not an integer", with(json::value("1"), first_ops), "bad_get"},
        {"not an object", json::value(json::array{}), "bad_get"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(failure_of([&] { second.execute(c.record); }), c.expected) << c.name;
        EXPECT_TRUE(name_is(1, "a")) << c.name;
        // Still 2 of 3 albums live: the hold on album 3 was not used up by the failed attempt,
        // which the final replay through the first state depends on.
        EXPECT_EQ(live_albums(lib.db), 2) << c.name;
    }
    EXPECT_TRUE(trace.empty());
    // The issuing state still runs it.
    first.execute(j);
    EXPECT_TRUE(name_is(1, "renamed"));
    EXPECT_EQ(live_albums(lib.db), 3);
}

TEST_F(UndoState, ThirdElementOfAnOperationIsIgnored) {
    undo_state state;
    undo_state::record r(state);
    r.record_op(lib.db, json::value(5), &trace_op);
    json::value j = r.to_json();
    json::array op = j.get<json::object>()["ops"].get<json::array>()[0].get<json::array>();
    // An operation is an array of function id and argument. The extra element goes into a copy,
    // from which a new record is built under the same database id.
    op.push_back(json::value("extra"));
    json::object o;
    o["db"] = j.get<json::object>()["db"];
    o["ops"] = json::value(json::array{json::value(op)});
    state.execute(json::value(o));
    EXPECT_EQ(trace, (std::vector<long long>{5}));
}

TEST_F(UndoState, DatabasesCannotBeMixed) {
    lib_test::library user;
    undo_state state;
    undo_state::record r(state);
    r.record_op(lib.db, json::value(1), &trace_op);
    // The first recorded operation ties the record to its database. A refused one, with or without
    // a hold, must leave the record as it was, so one operation remains and a further one for the
    // first database is still accepted.
    EXPECT_EQ(failure_of([&] { r.record_op(user.db, json::value(2), &trace_op); }),
              "cannot mix operations from different databases");
    EXPECT_EQ(failure_of([&] {
                  dba::unique_transaction t(user.db);
                  Data::Lib::Albums a(user.db);
                  r.add_operation(user.db, a.deleteWhere(a.albumid == Data::Lib::AlbumId(1)),
                                  &undelete_albums);
              }),
              "cannot mix operations from different databases");
    EXPECT_EQ(r.to_json().get<json::object>()["ops"].get<json::array>().size(), 1u);
    r.record_op(lib.db, json::value(3), &trace_op);
    state.execute(r.to_json());
    EXPECT_EQ(trace, (std::vector<long long>{3, 1}));
}

// Rows soft-deleted by a replay stay marked while the state lives and are purged when it goes.
TEST_F(UndoState, RowsDeletedByAReplayArePurgedWhenTheStateEnds) {
    {
        undo_state state;
        undo_state::record r(state);
        // Recording deletes nothing yet; delete_album runs during the replay. Afterwards 2 albums
        // are live out of 3 rows, and once the state is gone only 2 rows are left.
        r.record_op_with_hold(lib.db, json::value(3), &delete_album);
        state.execute(r.to_json());
        EXPECT_EQ(live_albums(lib.db), 2);
        EXPECT_EQ(scalar(lib.db, "SELECT count(*) FROM albums"), 3);
    }
    EXPECT_EQ(scalar(lib.db, "SELECT count(*) FROM albums"), 2);
}

TEST_F(UndoState, ClosedDatabaseFails) {
    undo_state state;
    undo_state::record r(state);
    r.record_op(lib.db, json::value(1), &trace_op);
    json::value j = r.to_json();
    // The json refers to the database by id only, so it can outlive the open library. The replay
    // has to notice the closed database and report it.
    lib.close();
    EXPECT_EQ(failure_of([&] { state.execute(j); }), "database closed");
}

} // namespace

} // namespace undo_state_test_cases
