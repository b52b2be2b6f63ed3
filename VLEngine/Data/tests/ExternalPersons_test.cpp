// External person ids: adding ids with their undo, and the guard on local ids.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Data/Lib_ExternalPersons.hpp"
#include "Data/UndoState.hpp"
#include "DataTestSupport.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace external_persons_test {

using data_test::failure_of;
using lib_test::exec;

using Data::undo_state;
using Data::Lib::ExternalPersons;
using Data::Lib::PersonId;

// Checks that external ids are added to a person with an undo, and that running that undo takes
// back what was added. Each test starts from persons 1 and 2, with 'vl:own' flagged local on
// person 1 and 'peer:taken' on person 2. A typical test adds ids, keeps the json form of the
// record, runs it through the shared undo state and compares the table's text before and after.
struct ExternalPersonsTest : ::testing::Test {
    lib_test::library lib;
    undo_state state;

    void SetUp() override {
        exec(lib.db, "INSERT INTO persons(personid, thumb_auto) VALUES (1, 1), (2, 1);"
                     "INSERT INTO external_persons VALUES ('vl:own', 1, 1), ('peer:taken', 2, NULL);");
    }
    // "id:person" of every row, in id order.
    std::string rows() {
        dba::shared_transaction t(lib.db);
        sqlite::stmt s = t.read_handle().prepare(
            "SELECT externalid || ':' || personid FROM external_persons ORDER BY externalid");
        std::string out;
        while (sqlite::step(s)) {
            std::string v;
            sqlite::column_text(v, s, 0);
            out += (out.empty() ? "" : " ") + v;
        }
        return out;
    }
    // Adds the ids to person 1 in a committed transaction; the count and the record's json form.
    std::pair<std::size_t, json::value> add(std::set<std::string> const& ids) {
        // The record must outlive the insert, which writes its undo operation into it; the json
        // copy lets the test run the undo after the record is gone.
        undo_state::record r(state);
        dba::unique_transaction t(lib.db);
        std::size_t const n = ExternalPersons(lib.db).insert_ids(r, PersonId(1), ids);
        t.commit();
        return {n, r.to_json()};
    }
};

TEST_F(ExternalPersonsTest, AnIdOfAnotherPersonIsSkippedAndUndoRemovesExactlyTheAdded) {
    // Three ids go in, but 'peer:taken' already belongs to person 2, so the count is 2 and that
    // row keeps its person.
    auto const [n, undo] = add({"peer:a", "peer:taken", "peer:b"});
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(rows(), "peer:a:1 peer:b:1 peer:taken:2 vl:own:1");
    state.execute(undo);
    EXPECT_EQ(rows(), "peer:taken:2 vl:own:1");
}

TEST_F(ExternalPersonsTest, AnEmptySetRecordsAnUndoThatDeletesNothing) {
    auto const [n, undo] = add({});
    EXPECT_EQ(n, 0u);
    // One operation is recorded even though nothing was inserted, so the undo has to cope with an
    // empty list of ids.
    EXPECT_EQ(undo.get<json::object>()[json::string("ops")].get<json::array>().size(), 1u);
    state.execute(undo);
    EXPECT_EQ(rows(), "peer:taken:2 vl:own:1");
}

TEST_F(ExternalPersonsTest, UndoOfAnIdMarkedLocalSinceFailsAndDeletesNothing) {
    auto const [n, undo] = add({"peer:a", "peer:b"});
    ASSERT_EQ(n, 2u);
    // The undo covers both ids. One turning local makes the whole undo fail, so 'peer:a' must
    // survive too.
    exec(lib.db, "UPDATE external_persons SET local_flag = 1 WHERE externalid = 'peer:b';");
    EXPECT_EQ(failure_of([&] { state.execute(undo); }), "cannot delete local external id");
    EXPECT_EQ(rows(), "peer:a:1 peer:b:1 peer:taken:2 vl:own:1");
}

TEST_F(ExternalPersonsTest, AMalformedUndoArgumentFailsTheAssertion) {
    undo_state::record r(state);
    // The argument holds just the person id, one element where the undo operation asserts two; the
    // message carries the asserted expression.
    r.record_op(lib.db, json::value(json::array{PersonId(1).as_integer()}), &ExternalPersons::delete_ids);
    EXPECT_NE(failure_of([&] { state.execute(r.to_json()); }).find("arr.size() == 2"), std::string::npos);
    EXPECT_EQ(rows(), "peer:taken:2 vl:own:1");
}

} // namespace external_persons_test
