// Peer groups and their members: each edit with its undo, soft-deleted groups kept or purged with their
// memberships, and the groups' global ids.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Data/UndoState.hpp"
#include "Data/UserTables.hpp"
#include "DataTestSupport.hpp"
#include "UserTestSupport.hpp"
#include "dba/transaction.hpp"

namespace peer_groups_test {

using data_test::failure_of;
using Data::undo_state;
using Data::User::Groups;
using Data::User::PeerGroupId;
using Data::User::PeerId;
using Data::User::PeersGroups;

// Each edit runs through edit(), which returns the undo record as JSON; state->execute replays
// that JSON, and groups() and members() give the tables as one line to compare. state sits behind
// a pointer so that a test can destroy it while the database is still open, and it is declared
// after u so that it goes first.
struct PeerGroups : ::testing::Test {
    user_test::user_db u;
    std::unique_ptr<undo_state> state = std::make_unique<undo_state>();

    // Groups 1 "one" (peers 1, 2) and 2 "two" (peer 3); peers 1 to 4.
    void SetUp() override {
        u.exec("INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'a', 0), (2, 'b', 0), (3, 'c', 0), "
               "(4, 'd', 0);"
               "INSERT INTO peer_groups(groupid, group_guid, group_name) VALUES (1, '#1', 'one'), (2, '#2', 'two');"
               "INSERT INTO peers_in_groups VALUES (1, 1), (1, 2), (2, 3);");
    }
    // "group:peer" of every membership, and "group=name" of every group with "*" for a marked one.
    std::string members() { return u.texts("SELECT groupid || ':' || peerid FROM peers_in_groups ORDER BY 1"); }
    // A NULL _df makes substr NULL, and ifnull turns that into nothing; with _df = 1 substr takes
    // one character, as in "1=one*".
    std::string groups() {
        return u.texts("SELECT groupid || '=' || group_name || ifnull(substr('*', 1, _df), '') FROM peer_groups "
                       "ORDER BY groupid");
    }
    // Runs f in a committed unique transaction; the record's json form.
    json::value edit(std::function<void(undo_state::record&)> const& f) {
        undo_state::record r(*state);
        dba::unique_transaction t(u.db());
        f(r);
        t.commit();
        return r.to_json();
    }
    // Falls back to an empty array, so a record without "ops" counts as 0.
    static std::size_t ops(json::value const& record) {
        return record.get<json::object>()[json::string("ops")].get_safe<json::array>({}).size();
    }
};

TEST_F(PeerGroups, MembershipEditsAndTheirUndo) {
    struct case_type {
        char const* name;
        bool add;
        std::set<PeerId> peers;
        char const* after;
        std::size_t recorded;
    };
    // An undo must reverse what the edit changed, not what was asked for: adding peers 2 and 4 to
    // group 1 adds 1:4 alone, so its undo must leave 1:2, and undoing the removal of peers 1 and 3
    // must not bring in 1:3. Additions that change nothing record no operation, while a removal
    // records one even for non-members or an empty set.
    std::vector<case_type> const cases = {
        {"adding members again", true, {PeerId(1), PeerId(2)}, "1:1 1:2 2:3", 0},
        {"one new and one member", true, {PeerId(2), PeerId(4)}, "1:1 1:2 1:4 2:3", 1},
        {"a peer without a row", true, {PeerId(9)}, "1:1 1:2 2:3", 0},
        {"removing non-members", false, {PeerId(3), PeerId(9)}, "1:1 1:2 2:3", 1},
        {"removing a member and another", false, {PeerId(1), PeerId(3)}, "1:2 2:3", 1},
        {"an empty set", false, {}, "1:1 1:2 2:3", 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const before = members();
        json::value const undo = edit([&](undo_state::record& r) {
            PeersGroups pg(u.db());
            if (c.add)
                pg.add_peers(r, PeerGroupId(1), c.peers);
            else
                pg.remove_peers(r, PeerGroupId(1), c.peers);
        });
        EXPECT_EQ(members(), c.after);
        EXPECT_EQ(ops(undo), c.recorded);
        // With nothing recorded there is nothing to replay, and the next check then shows that the
        // edit itself changed nothing. Either way the next case starts from the same rows.
        if (c.recorded) state->execute(undo);
        EXPECT_EQ(members(), before);
    }
}

TEST_F(PeerGroups, RenameRecordsTheOldNameOnlyForAChange) {
    // The same name and, below it, a group id without a row both leave the record empty.
    EXPECT_EQ(ops(edit([&](undo_state::record& r) { Groups(u.db()).rename(r, PeerGroupId(1), "one"); })), 0u);
    EXPECT_EQ(ops(edit([&](undo_state::record& r) { Groups(u.db()).rename(r, PeerGroupId(7), "x"); })), 0u);
    json::value const undo = edit([&](undo_state::record& r) { Groups(u.db()).rename(r, PeerGroupId(1), "uno"); });
    EXPECT_EQ(groups(), "1=uno 2=two");
    state->execute(undo);
    EXPECT_EQ(groups(), "1=one 2=two");
}

TEST_F(PeerGroups, AnUndoArgumentOfOneElementFailsAndChangesNothing) {
    // Each function takes an array of two; with one element the size check stops the replay, and
    // its expression appears in the error text.
    std::vector<std::pair<json::value, undo_state::db_function>> const cases = {
        {json::value(json::array{json::value("uno")}), &Groups::update_name},
        {json::value(json::array{PeerGroupId::to_json(PeerGroupId(1))}), &PeersGroups::insert_peers},
        {json::value(json::array{PeerGroupId::to_json(PeerGroupId(1))}), &PeersGroups::delete_peers},
    };
    for (auto const& [argument, f] : cases) {
        undo_state::record r(*state);
        r.record_op(u.db(), argument, f);
        EXPECT_NE(failure_of([&] { state->execute(r.to_json()); }).find("arr.size() == 2"), std::string::npos);
    }
    EXPECT_EQ(groups(), "1=one 2=two");
    EXPECT_EQ(members(), "1:1 1:2 2:3");
}

TEST_F(PeerGroups, DeletedGroupsComeBackWithTheirMembersOrGoWithThemWhenTheRecordIsDropped) {
    json::value const undo =
        edit([&](undo_state::record& r) { Groups(u.db()).delete_groups(r, {PeerGroupId(1), PeerGroupId(2)}); });
    EXPECT_EQ(groups(), "1=one* 2=two*");
    EXPECT_EQ(members(), "1:1 1:2 2:3") << "a marked group keeps its memberships";
    state->execute(undo);
    EXPECT_EQ(groups(), "1=one 2=two");
    EXPECT_EQ(members(), "1:1 1:2 2:3");

    // This deletion is not undone. Once the undo state is destroyed, the marked rows and their
    // memberships are gone from the tables; "-" stands for a result without rows.
    edit([&](undo_state::record& r) { Groups(u.db()).delete_groups(r, {PeerGroupId(1), PeerGroupId(2)}); });
    state.reset();
    EXPECT_EQ(groups(), "-");
    EXPECT_EQ(members(), "-");
}

TEST_F(PeerGroups, UndoOfACreationPurgesTheNewGroup) {
    std::string const guid = Groups::new_guid();
    json::value const undo = edit([&](undo_state::record& r) {
        Groups g(u.db());
        g.group_guid.set(guid);
        g.group_name.set(std::string("new"));
        // Puts the new row's id into groupid, which record_delete and add_peers need.
        g.insert(&g.groupid);
        PeerGroupId const id = g.groupid.get();
        // Deletes nothing now: it records the deletion that the undo carries out, so group 3 is
        // still there after the commit.
        g.record_delete(r, id);
        PeersGroups(u.db()).add_peers(r, id, {PeerId(4)});
    });
    EXPECT_EQ(groups(), "1=one 2=two 3=new");
    EXPECT_EQ(members(), "1:1 1:2 2:3 3:4");
    state->execute(undo);
    // A group merely marked would show as "3=new*"; its absence means that the row itself is gone.
    EXPECT_EQ(groups(), "1=one 2=two");
    EXPECT_EQ(members(), "1:1 1:2 2:3");
}

TEST_F(PeerGroups, GuidsAreAHashAndEighteenRandomBytesInBase64) {
    std::string const a = Groups::new_guid();
    std::string const b = Groups::new_guid();
    EXPECT_NE(a, b);
    for (auto const& guid : {a, b}) {
        // 18 bytes make 18 / 3 * 4 = 24 base64 characters without padding, and the '#' makes 25.
        ASSERT_EQ(guid.size(), 25u);
        EXPECT_EQ(guid[0], '#');
        // validate=True makes python refuse characters outside the base64 alphabet, which it would
        // otherwise skip; that is why the '#' is cut off first.
        auto const r = db_test::run({"python3", "-c",
                                     "import base64, sys; print(len(base64.b64decode(sys.argv[1], validate=True)))",
                                     guid.substr(1)});
        EXPECT_EQ(r.out, "18\n") << guid;
    }
}

} // namespace peer_groups_test
