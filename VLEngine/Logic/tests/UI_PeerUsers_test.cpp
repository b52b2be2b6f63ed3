// The peer user and peer group methods of the local interface, in process over a user database written
// by raw SQL and read back row by row. The account manager has no connection: what it is handed after a
// commit reaches a recording peer monitor (the changed peers) or shows as its connection attempt in the log.

#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include "Data/Ids.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/ProxyManager.hpp"
#include "Logic/RegManager.hpp"
#include "json/json_decoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ui_peer_users_test {

namespace {

using Data::User::PeerGroupId;
using Data::User::PeerId;
using Logic::RegManager;
using session_test::text_of;

// Stands in for the real peer monitor and stores one set of ids per call. Tests can thus check
// which peers were handed on, how they were grouped into calls, and that nothing was handed on at
// all.
class recording_monitor : public Logic::PeerMonitor {
  public:
    void update_peers(std::set<PeerId> const& ids) override {
        std::lock_guard<std::mutex> l(m);
        updated.push_back(ids);
    }
    // Returns a copy made under the lock, so the caller can look through it without holding the
    // mutex while another thread may still add to the list.
    std::vector<std::set<PeerId>> seen() {
        std::lock_guard<std::mutex> l(m);
        return updated;
    }
    std::mutex m;
    std::vector<std::set<PeerId>> updated;
};

// Overrides nothing and keeps no state of its own; SetUp needs it as the object that carries the
// recording monitor.
class counting_proxy : public Logic::ProxyManager {};

// The id in its json form, ready to be pasted into a request's text or compared with a reply's.
// The tests go through to_json instead of writing the form out by hand.
std::string pid(long long n) {
    return text_of(PeerId::to_json(PeerId(n)));
}
std::string gid(long long n) {
    return text_of(PeerGroupId::to_json(PeerGroupId(n)));
}

// Runs each test against a started but unconnected account manager and the six peers seeded by
// SetUp. The order in SetUp matters: the manager is stopped, given its test settings and account,
// and then started again, and the peer rows are written before the sessions open.
class PeerUsers : public testing::Test, public library_session_fixture::library_session {
  protected:
    void SetUp() override {
        library_session_fixture::start_event_threads();
        // A manager pointed at a closed loopback port whose own connection waits an hour: nothing leaves
        // the machine, and the peer monitor of its inert relay manager records what it is handed.
        RegManager::test_settings t;
        t.default_host = "127.0.0.1";
        t.default_port = "9";
        t.download_host = "127.0.0.1:9";
        // The settings outlive this function and are kept outside the fixture, so the factory
        // captures its own shared pointer to the monitor and not the fixture itself.
        auto m = monitor;
        t.make_proxy = [m] {
            auto proxy = boost::shared_ptr<Logic::ProxyManager>(new counting_proxy);
            proxy->set_peer_monitor(m);
            return proxy;
        };
        // With every wait far longer than a test, no timer should start a connection. That is what
        // lets the Invitations test read a "connecting" line in the log as the effect of its own
        // call.
        t.periods.first_wait = std::chrono::hours(1);
        t.periods.first_wait_override = std::chrono::hours(1);
        t.periods.retry_unit = std::chrono::hours(1);
        t.periods.short_idle = std::chrono::hours(1);
        t.periods.long_idle = std::chrono::hours(1);
        stop_manager();
        RegManager::set_test_settings(t);
        {
            // The inner block ends the transaction and lets go of the database handle before the
            // manager is started; the values are committed by then.
            auto const udb = Data::UserDB::get();
            dba::unique_transaction tr(*udb);
            Data::User::Config config(*udb);
            config.setValue("remote/online", json::value(true));
            config.setValue("reg/user/AccountId", json::value("me"));
            tr.commit();
        }
        // The locked pointer is a temporary, so it is given up at the end of this statement and
        // not held through the rest of the setup.
        RegManager::lock_instance()->start();
        // The highest peer_sn here is 7, so the first change a test makes is expected to be
        // numbered 8. Peers 1 and 5 have an engine and count as online. Peers 1 and 2 share state
        // 0 but have names in reverse order, which lets a test tell sorting by online from sorting
        // by name. Peers 3 and 5 have no link_hash, which decides how removal treats them.
        user_exec(
            "INSERT INTO peers(peerid, account_id, link_id, link_hash, peer_name, profile_sn, peer_email,"
            " invite_message, invite_images, peer_sn, peer_state) VALUES"
            " (1, 'acc1', 'lnk1', 'LH1', 'b', 11, NULL, NULL, NULL, 3, 0),"
            " (2, 'acc2', 'lnk2', 'LH2', 'a', NULL, NULL, NULL, NULL, 4, 0),"
            " (3, NULL, 'lnk3', NULL, 'c', NULL, 'c@example.test', 'hello', '[\"h1\"]', 5, 1),"
            " (4, NULL, NULL, 'LH4', NULL, NULL, NULL, NULL, NULL, 6, 5),"
            " (5, 'acc5', 'lnk5', NULL, NULL, NULL, 'e@example.test', 'join me', NULL, 7, 2),"
            " (6, 'acc6', 'lnk6', 'LH6', 'f', NULL, NULL, NULL, NULL, 2, 4);"
            "INSERT INTO peer_engines(engineid, peerid) VALUES ('e1', 1), ('e5', 5), ('ex', NULL);");
        open_sessions();
    }
    void TearDown() override {
        // The manager is stopped first, so it is not running when the settings it was started with
        // are taken away. Those settings are shared by the process, and a later test would inherit
        // them if they stayed.
        stop_manager();
        RegManager::set_test_settings(std::nullopt);
    }
    static void stop_manager() {
        RegManager::locked_ptr m = RegManager::lock_instance();
        m->stop();
    }

    void user_exec(std::string const& sql) { library_session_fixture::exec_sql(*Data::UserDB::get(), sql); }
    // Each row is its columns joined by a bar, with NULL shown as "-", and ends in a newline. A
    // query for a single value therefore compares against text such as "1\n".
    std::string user_rows(std::string const& sql) {
        std::string out;
        for (auto const& row : library_session_fixture::row_texts(*Data::UserDB::get(), sql))
            out += row + "\n";
        return out;
    }
    // A snapshot of every seeded column in a fixed order. Taken before and after a refused call,
    // it shows that the call left neither a changed nor an added row behind.
    std::string peers() {
        return user_rows("SELECT peerid, account_id, link_id, link_hash, peer_name, profile_sn, peer_email,"
                         " invite_message, invite_images, peer_sn, peer_state FROM peers ORDER BY peerid");
    }
    // The peer ids of a "vellersGet" reply, in order, as numbers.
    std::string listed(json::value const& reply) {
        std::string out;
        for (json::value const& p : reply.get<json::array>()) {
            if (!out.empty()) out += ",";
            // Turning the json id back into its number keeps the expected lists readable and
            // independent of how an id is written in json.
            out += std::to_string(PeerId(session_test::at(p.get<json::object>(), "PeerId")).value());
        }
        return out;
    }

    // GoogleTest builds a new fixture for each test, so a test starts with a monitor that has
    // recorded nothing. The proxy made in SetUp shares it.
    boost::shared_ptr<recording_monitor> monitor = boost::make_shared<recording_monitor>();
};

// Filters and order: state, online before offline, then the name; removed peers only on request; an
// engine row without a peer makes nobody online.
TEST_F(PeerUsers, ListFiltersAndOrder) {
    user_exec("INSERT INTO peer_groups(groupid, group_guid, group_name) VALUES (1, '#g1', 'G');"
              "INSERT INTO peers_in_groups(groupid, peerid) VALUES (1, 2), (1, 5);");
    // With no filter the order is state 0 (1 online, then 2), state 1 (3), state 2 (5) and state 4
    // (6); peer 4, in state 5, is left out until asked for. The order of the states in the request
    // does not matter: [2,0] still lists 1,2 before 5. Filters combine, so group 1 holds 2 and 5,
    // and asking for its offline peers leaves 2.
    struct {
        std::string args;
        char const* ids;
    } const cases[] = {
        {"{}", "1,2,3,5,6"},
        {R"({"States":[5]})", "4"},
        {R"({"States":[]})", ""},
        {R"({"States":[2,0]})", "1,2,5"},
        {R"({"Online":false})", "2,3,6"},
        {R"({"Online":true})", "1,5"},
        {R"({"PeerGroupId":)" + gid(1) + "}", "2,5"},
        {R"({"PeerGroupId":)" + gid(1) + R"(,"Online":false})", "2"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(listed(ok("vellersGet", c.args)), c.ids) << c.args;

    json::object const first = ok("vellersGet", "{}").get<json::array>()[0].get<json::object>();
    // The whole object is compared, so a key that is added or lost fails too. Unset values come as
    // null and are not left out.
    EXPECT_EQ(text_of(json::value(first)), R"({"AccountId":"acc1","Email":null,"Message":null,"Name":"b",)"
                                           R"("Online":true,"PeerId":)" +
                                               pid(1) + R"(,"ProfileSN":11,"State":0})");
    // Types are not converted: a text for the array, a text inside the array and a number for the
    // boolean are each refused.
    for (char const* bad : {R"({"States":"x"})", R"({"States":["0"]})", R"({"Online":1})"})
        EXPECT_NE(call("vellersGet", bad).first, 0) << bad;
}

TEST_F(PeerUsers, ProfilePhotos) {
    // The four bytes FF D8 FF 01 encode to the eight characters /9j/AQ==, while "Content-Length"
    // is 4 because it counts the photo's bytes and not the encoded text. Peer 2 has a profile row
    // without a photo.
    user_exec("INSERT INTO peer_profile(peerid, profile_sn, profile_photo, profile_sig) VALUES"
              " (1, 1, X'FFD8FF01', 'null'), (2, 1, NULL, 'null');");
    EXPECT_EQ(text_of(ok("vellersGetProfilePhoto", R"({"PeerId":)" + pid(1) + "}")),
              R"({"Cache-Control":"max-age=36000, public","Content":"/9j/AQ==","Content-Length":4,)"
              R"("Content-Type":"image/jpeg"})");
    // Four ways of having no photo end in the same message: a NULL photo, no profile row, and
    // twice the user's own photo, which is meant when "PeerId" is missing or null and is not set
    // yet.
    for (std::string const& args : {R"({"PeerId":)" + pid(2) + "}", R"({"PeerId":)" + pid(3) + "}",
                                    std::string("{}"), std::string(R"({"PeerId":null})")})
        EXPECT_EQ(call("vellersGetProfilePhoto", args).second, "photo not found") << args;
    {
        // The block commits and releases the handle before the next call reads the setting.
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::Config(*udb).setValue("remote/display_photo", json::value("/9j/Ag=="));
        t.commit();
    }
    json::object const own = ok("vellersGetProfilePhoto", "{}").get<json::object>();
    // The own photo is stored already encoded and comes back as it was stored. Its length is
    // worked out from that: eight characters with two of padding make 4 bytes.
    EXPECT_EQ(text_of(session_test::at(own, "Content")), "\"/9j/Ag==\"");
    EXPECT_EQ(text_of(session_test::at(own, "Content-Length")), "4");
}

// Invitations: the rows written, the photos chosen, and the refusals that leave no row of the call.
TEST_F(PeerUsers, Invitations) {
    // Photo 1 has the later hash hz and photo 2 the earlier ha, so the order of a stored list
    // tells sorting by hash from sorting by id. Album 1 has the absent photo 3 as its cover, and
    // album 2 has photo 1.
    exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
         " processed, present, hidden) VALUES"
         " (1, 10, 'hz', 10, 10, '20200101T000000', '20200101T000000', 2, 1, 0),"
         " (2, 10, 'ha', 10, 10, '20200101T000000', '20200101T000000', 2, 1, 1),"
         " (3, 10, 'hm', 10, 10, '20200101T000000', '20200101T000000', 2, 0, 0);"
         "INSERT INTO albums(albumid, album_parentid, album_name, thumbid) VALUES (1, NULL, 'A', 3),"
         " (2, NULL, 'B', 1);");
    std::string const before = peers();
    struct {
        char const* what;
        std::string args;
        std::string error;
    } const refused[] = {
        {"case-different address", R"({"Peers":[{"Email":"X@Example.test"},{"Email":"C@EXAMPLE.test"}]})",
         "peer already invited"},
        {"address of a removed peer's row", R"({"Peers":[{"Email":"e@example.test"}]})",
         "peer already invited"},
        {"unusable address",
         R"({"Peers":[{"Email":"x@example.test"},{"Email":"y@example.test"},{"Email":"no"}]})",
         "invalid email address"},
        {"third repeats the first",
         R"({"Peers":[{"Email":"p@t.test"},{"Email":"q@t.test"},{"Email":"P@t.test"}]})",
         "peer already invited"},
        {"address not a text", R"({"Peers":[{"Email":5}]})", ""},
        {"peers not an array", R"({"Peers":{}})", ""},
    };
    for (auto const& c : refused) {
        // The log is emptied for each case, so a connection line left by earlier work cannot be
        // mistaken for one caused by this call.
        log.clear();
        auto const [code, text] = call("vellersInvite", c.args);
        EXPECT_NE(code, 0) << c.what;
        EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(peers(), before) << c.what;
        // Nothing went to the account manager, which would have started connecting.
        EXPECT_EQ(logged().find("RegManager: connecting"), std::string::npos) << c.what << "\n" << logged();
    }

    EXPECT_EQ(text_of(ok("vellersInvite",
                         R"({"Peers":[{"Email":"Ann <Ann@Example.TEST>","Name":"Ann","Message":"hi",)"
                         R"("ImageIds":[21,37,53],"AlbumIds":[19,35]},)"
                         R"({"Email":"bo@example.test","AlbumIds":[19]},)"
                         R"({"Email":"cy@example.test","Query":[{"imageids":[21]}],"Name":null}]})")),
              "null");
    // The seeded ids end at 6, so peerid > 6 picks out the rows of this call. The link ids are
    // made during the call and cannot be known in advance, so their length is read here instead of
    // their text.
    std::string const rows = user_rows("SELECT peerid, peer_email, peer_name, invite_message, invite_images,"
                                       " peer_state, peer_sn, account_id, link_hash, length(link_id)"
                                       " FROM peers WHERE peerid > 6 ORDER BY peerid");
    // Photo 3 is not present (album 1's cover), photo 2 is hidden but present.
    EXPECT_EQ(rows, "7|ann@example.test|Ann|hi|[\"ha\",\"hz\"]|1|0|-|-|16\n"
                    "8|bo@example.test|-|-|-|1|0|-|-|16\n"
                    "9|cy@example.test|-|-|[\"hz\"]|1|0|-|-|16\n");
    // A distinct count of 1 would mean that all three invitations share one link id.
    EXPECT_NE(user_rows("SELECT COUNT(DISTINCT link_id) FROM peers WHERE peerid > 6"), "1\n");
    // The counterpart of the refused cases: once the rows are committed the account manager is
    // told, and its attempt to connect shows in the log.
    EXPECT_NE(logged().find("RegManager: connecting"), std::string::npos) << logged();

    // Closing the library comes last because the calls above need it. The invitation is refused
    // without it even though this one names no photos.
    Data::LibDB::close();
    EXPECT_EQ(call("vellersInvite", R"({"Peers":[{"Email":"z@example.test"}]})").second, "library not open");
}

// State changes: one serial number for the call, nothing for unchanged rows, and no row changed when
// one peer of the call is refused; the changed ids go on after the commit.
TEST_F(PeerUsers, StateChanges) {
    std::string const before = peers();
    // Peer 5 may go to state 0, as the successful call further down shows, and it stands first in
    // the lists so that its change would be visible if the call were not undone as a whole. Peer
    // 3, in state 1, cannot be activated, and peer 6, in state 4, cannot be changed. States 4 and
    // 1 are not accepted as targets.
    struct {
        std::string args;
        std::string error;
    } const refused[] = {
        {R"({"PeerIds":[)" + pid(5) + "," + pid(3) + R"(],"State":0})", "cannot activate non-request peer"},
        {R"({"PeerIds":[)" + pid(5) + "," + pid(6) + R"(],"State":3})",
         "cannot change state on recover peer"},
        {R"({"PeerIds":[)" + pid(5) + R"(],"State":4})", "invalid state"},
        {R"({"PeerIds":[)" + pid(5) + R"(],"State":1})", "invalid state"},
        {R"({"PeerIds":[)" + pid(5) + R"(]})", ""},
        {R"({"PeerIds":5,"State":3})", ""},
    };
    for (auto const& c : refused) {
        auto const [code, text] = call("vellersChangeState", c.args);
        EXPECT_NE(code, 0) << c.args;
        EXPECT_NE(text.find(c.error), std::string::npos) << c.args << ": " << text;
        EXPECT_EQ(peers(), before) << c.args;
    }
    // Neither a peer already in the wanted state nor an unknown id is an error. No serial number
    // is used up, which is why the next real change still gets 8.
    ok("vellersChangeState", R"({"PeerIds":[)" + pid(1) + "," + pid(2) + R"(],"State":0})");
    ok("vellersChangeState", R"({"PeerIds":[)" + pid(99) + R"(],"State":3})");
    EXPECT_EQ(peers(), before);
    // This also covers the refused calls above, since the monitor has recorded from the start of
    // the test.
    EXPECT_TRUE(monitor->seen().empty());

    // The first call numbers peer 5 with 8, one above the highest seeded value, and the second
    // gives 9 to all three of its peers. Activating peer 5 clears its address and message, whereas
    // moving peer 3 to state 3 clears the message and keeps the address. Peers 2 and 6 must come
    // through untouched.
    ok("vellersChangeState", R"({"PeerIds":[)" + pid(5) + R"(],"State":0})");
    ok("vellersChangeState", R"({"PeerIds":[)" + pid(1) + "," + pid(3) + "," + pid(4) + R"(],"State":3})");
    EXPECT_EQ(
        user_rows("SELECT peerid, peer_email, invite_message, peer_sn, peer_state, account_id, link_hash"
                  " FROM peers ORDER BY peerid"),
        "1|-|-|9|3|acc1|LH1\n"
        "2|-|-|4|0|acc2|LH2\n"
        "3|c@example.test|-|9|3|-|-\n"
        "4|-|-|9|3|-|LH4\n"
        "5|-|-|8|0|acc5|-\n"
        "6|-|-|2|4|acc6|LH6\n");
    auto const seen = monitor->seen();
    // An ASSERT, because the next lines index both entries. Each successful call hands on one set
    // holding exactly the peers it changed.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::set<PeerId>{PeerId(5)}));
    EXPECT_EQ(seen[1], (std::set<PeerId>{PeerId(1), PeerId(3), PeerId(4)}));
}

// Removal deletes what was never linked and leaves a tombstone of a linked peer.
TEST_F(PeerUsers, Removal) {
    // What decides is link_hash: peer 1 has one, so its row stays with nothing but the hash, the
    // new serial number 8 and state 5. Peers 3 and 5 have none and are deleted, even though peer 5
    // has an account and a link id. The unknown id 77 is passed over.
    ok("vellersRemove", R"({"PeerIds":[)" + pid(1) + "," + pid(3) + "," + pid(5) + "," + pid(77) + "]}");
    EXPECT_EQ(peers(), "1|-|-|LH1|-|-|-|-|-|8|5\n"
                       "2|acc2|lnk2|LH2|a|-|-|-|-|4|0\n"
                       "4|-|-|LH4|-|-|-|-|-|6|5\n"
                       "6|acc6|lnk6|LH6|f|-|-|-|-|2|4\n");
    auto const seen = monitor->seen();
    ASSERT_EQ(seen.size(), 1u);
    // Peer 1 alone is handed on; the deleted rows and the unknown id are not reported.
    EXPECT_EQ(seen[0], (std::set<PeerId>{PeerId(1)}));
    ok("vellersRemove", R"({"PeerIds":[]})");
    // An empty list succeeds but must not reach the monitor, so the count stays at 1.
    EXPECT_EQ(monitor->seen().size(), 1u);
    EXPECT_NE(call("vellersRemove", R"({"PeerIds":"x"})").first, 0);
    // A removed and re-invited address counts as invited again.
    ok("vellersInvite", R"({"Peers":[{"Email":"c@example.test"}]})");
}

// Groups: every reply's undo record replayed, the tables compared row by row.
TEST_F(PeerUsers, GroupsAndTheirUndo) {
    EXPECT_EQ(text_of(ok("vellersGroupsGet")), "[]");
    // The _df column is read along with the names, so an undo has to restore it too and not just
    // the visible list.
    std::string const groups_sql =
        "SELECT groupid, group_guid, group_name, _df FROM peer_groups ORDER BY groupid";
    std::string const members_sql = "SELECT groupid, peerid FROM peers_in_groups ORDER BY groupid, peerid";

    json::value const made = ok("vellersGroupsNew", R"({"Name":"zeta"})");
    EXPECT_EQ(text_of(made), R"({"PeerGroupId":)" + gid(1) + "}");
    EXPECT_NE(call("vellersGroupsNew", "{}").first, 0);
    std::string const guid = user_rows("SELECT group_guid FROM peer_groups");
    // The text read back ends with the newline added by user_rows, so 26 means a guid of 25
    // characters, the first of them '#'.
    EXPECT_EQ(guid.size(), 26u) << guid;
    EXPECT_EQ(guid[0], '#');

    // Replays a reply's undo record and then compares both tables with the expected text. Both are
    // checked each time, so an undo that restores the group but loses its members, or the reverse,
    // is caught.
    auto const replay = [&](json::value const& record, std::string const& groups, std::string const& members,
                            char const* what) {
        undo(record);
        EXPECT_EQ(user_rows(groups_sql), groups) << what;
        EXPECT_EQ(user_rows(members_sql), members) << what;
    };

    // Adding to a new group: members, then both undone.
    std::string const g_before = user_rows(groups_sql);
    // Giving a name and no group id makes the call create group 2 itself. The unknown peer 88 is
    // skipped without an error. One undo record covers both steps, so replaying it has to remove
    // the group together with its two members.
    json::value add = ok("vellersGroupsAddVellers",
                         R"({"Name":"alpha","PeerIds":[)" + pid(1) + "," + pid(2) + "," + pid(88) + "]}");
    EXPECT_EQ(user_rows(members_sql), "2|1\n2|2\n");
    EXPECT_EQ(listed(ok("vellersGet", R"({"PeerGroupId":)" + gid(2) + "}")), "1,2");
    replay(add, g_before, "", "new group undone");

    // Members of an existing group; already members add nothing and record nothing.
    add = ok("vellersGroupsAddVellers", R"({"PeerGroupId":)" + gid(1) + R"(,"PeerIds":[)" + pid(2) + "]}");
    // The same request a second time finds peer 2 already a member, so its undo record has no
    // operations. Were it to record one, undoing the repeat would take out a membership that the
    // first call had made.
    json::value const again =
        ok("vellersGroupsAddVellers", R"({"PeerGroupId":)" + gid(1) + R"(,"PeerIds":[)" + pid(2) + "]}");
    EXPECT_EQ(text_of(session_test::at(again.get<json::object>(), "ops")), "[]");
    EXPECT_EQ(user_rows(members_sql), "1|2\n");

    // Removing members, also ones that are not: the undo puts back only the members.
    json::value const removed =
        ok("vellersGroupsRemoveVellers",
           R"({"PeerGroupId":)" + gid(1) + R"(,"PeerIds":[)" + pid(2) + "," + pid(3) + "]}");
    EXPECT_EQ(user_rows(members_sql), "");
    replay(removed, user_rows(groups_sql), "1|2\n", "members put back");
    // Here nothing is deleted at all, and the record must still replay without an error and
    // without adding a row.
    json::value const none =
        ok("vellersGroupsRemoveVellers", R"({"PeerGroupId":)" + gid(1) + R"(,"PeerIds":[)" + pid(3) + "]}");
    EXPECT_EQ(user_rows(members_sql), "1|2\n");
    replay(none, user_rows(groups_sql), "1|2\n", "empty insert undone");

    // Renaming, to the same name and to another.
    json::value const same = ok("vellersGroupsRename", R"({"PeerGroupId":)" + gid(1) + R"(,"Name":"zeta"})");
    EXPECT_EQ(text_of(session_test::at(same.get<json::object>(), "ops")), "[]");
    // Taken while the group is still called zeta, this text is the state that the undo of the
    // rename and of the removal must return to, and the one the refused calls at the end must
    // leave alone.
    std::string const named = user_rows(groups_sql);
    json::value const renamed =
        ok("vellersGroupsRename", R"({"PeerGroupId":)" + gid(1) + R"(,"Name":"Beta"})");
    EXPECT_EQ(text_of(ok("vellersGroupsGet")), R"([{"Name":"Beta","PeerGroupId":)" + gid(1) + "}]");
    replay(renamed, named, "1|2\n", "rename undone");

    // Removal hides the group and keeps its members; the undo brings it back with guid and members.
    json::value const gone = ok("vellersGroupsRemove", R"({"PeerGroupIds":[)" + gid(1) + "]}");
    EXPECT_EQ(text_of(ok("vellersGroupsGet")), "[]");
    // The membership row outlives the removal, which is what allows the undo to bring the group
    // back complete.
    EXPECT_EQ(user_rows(members_sql), "1|2\n");
    replay(gone, named, "1|2\n", "removal undone");
    EXPECT_EQ(text_of(ok("vellersGroupsGet")), R"([{"Name":"zeta","PeerGroupId":)" + gid(1) + "}]");
    // Leaving out the list of groups is accepted and removes nothing, unlike a list of the wrong
    // type, which is refused below.
    ok("vellersGroupsRemove", "{}");
    EXPECT_EQ(user_rows(groups_sql), named);

    // Renaming needs a real group id: null and a missing key are both refused, and no group is
    // created in their place.
    for (char const* bad : {R"({"PeerGroupId":null,"Name":"x"})", R"({"Name":"x"})"})
        EXPECT_NE(call("vellersGroupsRename", bad).first, 0) << bad;
    EXPECT_NE(call("vellersGroupsAddVellers", R"({"PeerIds":[1]})").first, 0);
    EXPECT_NE(call("vellersGroupsRemove", R"({"PeerGroupIds":5})").first, 0);
    // Checked once after all the refused calls, so a group changed or added by any of them would
    // show here.
    EXPECT_EQ(user_rows(groups_sql), named);
}

// The methods are the local interface's only.
TEST_F(PeerUsers, RemoteSessionGetsMethodNotFound) {
    // The local session accepts vellersGet and vellersGroupsGet with the same empty arguments, so
    // for these the refusal can come from nothing but the kind of session.
    for (char const* method : {"vellersGet", "vellersInvite", "vellersGroupsGet", "tallowickUpload"}) {
        auto const [code, text] = session_test::run(*remote, method, "{}");
        EXPECT_EQ(code, 2) << method << ": " << text;
    }
}

} // namespace

} // namespace ui_peer_users_test
