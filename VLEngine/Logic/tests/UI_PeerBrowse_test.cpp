// Browsing a peer's library from the local interface, in process: "peerLibraries" over the online
// engines and their announced libraries (rows the test puts into the user database's temporary tables),
// and the forwarding methods, whose peer is scripted behind the monitor's link seam.

#include "library_session_fixture.hpp"
#include "scripted_peer.hpp"
#include "session_test_support.hpp"

#include "Data/UserDB.hpp"
#include "comm/exception.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui_peer_browse_test {

using scripted_peer_support::scripted_peer;
using session_test::text_of;

// Peers 1 (engine E1, library "h1" whose announcement carries its own "PeerId" and "LibraryId"), 2
// (engine E2, a library whose handle is an object) and 3 (no engine online); engine E0 names no peer;
// engine E9 announced a library but is not online.
struct browse_library : library_session_fixture::library_session {
    browse_library() {
        // SQLite keeps temporary tables per connection, so these rows have to go in through the
        // connection Data::UserDB::get() gives out. The lib_handle and lib_data columns hold json
        // text, which is why the handle h1 is stored with its quotes while 7 and 1 stand bare.
        user_exec("INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'acc1', 0), (2, 'acc2', 0),"
                  " (3, 'acc3', 0);"
                  "INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E1', 1), ('E2', 2), ('E0', NULL);"
                  "INSERT INTO temp.peer_libraries(engineid, lib_handle, lib_data) VALUES"
                  " ('E1', '\"h1\"', '{\"Name\":\"one\",\"PeerId\":\"fake\",\"LibraryId\":\"fake\"}'),"
                  " ('E2', '{\"k\":1}', '{\"Name\":\"two\"}'),"
                  " ('E0', '7', '{\"Name\":\"zero\"}'),"
                  " ('E9', '1', '{\"Name\":\"gone\"}');");
        open_sessions();
    }
    static void user_exec(std::string const& sql) {
        library_session_fixture::exec_sql(dba::db_sqlite(*Data::UserDB::get()), sql);
    }
};

// The announced names of a "peerLibraries" reply, in order.
std::string names_of(json::value const& reply) {
    // The reply's own order is kept, so a test that compares the joined text checks order and
    // content at once. The get calls require an array of objects whose "Name" is a text.
    std::string out;
    for (json::value const& library : reply.get<json::array>()) {
        if (!out.empty()) out += ",";
        out += session_test::at(library.get<json::object>(), "Name").get<json::string>().str();
    }
    return out;
}

TEST(PeerBrowse, LibrariesOfOnlineEngines) {
    browse_library f;
    struct case_type {
        // A case sets either names or error and leaves the other nullptr; the loop picks its
        // checks by names.
        char const* args;
        char const* names; // the reply's names, or nullptr for a failure
        char const* error;
    };
    // The result follows the engines, not the request: [null, "r1"] gives zero,one. An offline
    // peer is passed over as long as another named peer is online, so r3 with r2 gives two, while
    // r3 alone fails. An unknown peer (r9) gets the same error as a known one that is offline. The
    // library "gone" appears in no case, because E9 has no row in peer_engines.
    std::vector<case_type> const cases{
        {"{}", "zero,one,two", nullptr},
        {R"({"PeerIds": null})", "zero,one,two", nullptr},
        {R"({"PeerIds": []})", "", nullptr},
        {R"({"PeerIds": [null]})", "zero", nullptr},
        {R"({"PeerIds": ["r2"]})", "two", nullptr},
        {R"({"PeerIds": ["r3", "r2"]})", "two", nullptr},
        {R"({"PeerIds": [null, "r1"]})", "zero,one", nullptr},
        {R"({"PeerIds": ["r3"]})", nullptr, "peer not online"},
        {R"({"PeerIds": ["r9"]})", nullptr, "peer not online"},
        {R"({"PeerIds": [5]})", nullptr, "invalid id"},
        {R"({"PeerIds": "r1"})", nullptr, "json::bad_get"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const [code, text] = f.call("peerLibraries", c.args);
        if (c.names) {
            ASSERT_EQ(code, 0) << text;
            EXPECT_EQ(names_of(json::decode_json(json::string(text))), c.names);
        } else {
            // Any nonzero code will do here; the message is matched as a part of the text, so it
            // may carry more around it.
            EXPECT_NE(code, 0);
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
        }
    }

    // The engine's own peer and the pair to hand back replace what the announcement carried.
    json::value const all = f.ok("peerLibraries");
    auto const& list = all.get<json::array>();
    // This has to be an ASSERT, since the lines below index the list up to 2.
    ASSERT_EQ(list.size(), 3u);
    auto const& zero = list[0].get<json::object>();
    auto const& one = list[1].get<json::object>();
    auto const& two = list[2].get<json::object>();
    // E0's peerid column is NULL, which comes out as a json null instead of a missing key.
    EXPECT_EQ(text_of(session_test::at(zero, "PeerId")), "null");
    EXPECT_EQ(session_test::at(one, "PeerId"), Data::User::PeerId::to_json(Data::User::PeerId(1)));
    // A LibraryId is the pair of engine and handle, with the stored handle parsed back into json:
    // the text 7 becomes the number 7, and {"k":1} becomes an object. Such a pair is what the
    // forwarding methods take as their "LibraryId".
    EXPECT_EQ(text_of(session_test::at(zero, "LibraryId")), R"(["E0",7])");
    EXPECT_EQ(text_of(session_test::at(one, "LibraryId")), R"(["E1","h1"])");
    EXPECT_EQ(text_of(session_test::at(two, "LibraryId")), R"(["E2",{"k":1}])");
}

TEST(PeerBrowse, ForwardedCallsReachThePeerUnchanged) {
    browse_library f;
    // The script answers with the method and arguments it was given, so the reply seen by the
    // interface also proves what arrived and that the answer came back unaltered.
    scripted_peer peer([](std::string const& method, json::object const& args) {
        json::object reply;
        reply[json::string("method")] = json::value(json::string(method));
        reply[json::string("args")] = json::value(args);
        return json::value(std::move(reply));
    });
    struct case_type {
        char const* method;
        char const* peer_method;
    };
    // The mapping drops "peer" and lowers the next letter, and each pair is spelled out so that a
    // method wired to the wrong target shows up by name.
    std::vector<case_type> const cases{
        {"peerAlbumTypes", "albumTypes"},   {"peerAlbums", "albums"},       {"peerPhotos", "photos"},
        {"peerFaces", "faces"},             {"peerPeople", "people"},       {"peerGetThumbnail", "getThumbnail"},
        {"peerGetPhoto", "getPhoto"},       {"peerArrayOpen", "arrayOpen"}, {"peerArrayClose", "arrayClose"},
        {"peerArraySlice", "arraySlice"},   {"peerArrayCompare", "arrayCompare"},
    };
    // Handles of three json kinds reach the peer as they are; every other key passes untouched.
    for (char const* handle : {R"("h1")", R"({"k":[1,2]})", "42"}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + handle);
            // Without this the calls of earlier rounds would still be recorded, and the count of
            // one below would fail from the second round on. There are 3 handles times 11 methods,
            // so 33 rounds.
            peer.clear();
            std::string const args =
                std::string(R"({"LibraryId": ["E1", )") + handle + R"(], "Query": [{"imageids": [1]}], "x": null})";
            json::value const reply = f.ok(c.method, args);
            // The one change on the way is in "LibraryId": the pair ["E1", "h1"] is replaced by
            // the bare "h1", since the engine is used up in choosing the link. The null under "x"
            // must survive as a null and not be dropped.
            std::string const forwarded =
                std::string(R"({"LibraryId":)") + handle + R"(,"Query":[{"imageids":[1]}],"x":null})";
            EXPECT_EQ(text_of(reply),
                      std::string(R"({"args":)") + forwarded + R"(,"method":")" + c.peer_method + R"("})");
            auto const calls = peer.calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].engine, "E1");
            EXPECT_EQ(calls[0].method, c.peer_method);
            EXPECT_EQ(calls[0].args, forwarded);
        }
    }
}

TEST(PeerBrowse, BadLibraryIdsAndPeerFailures) {
    browse_library f;
    // Everything but getPhoto succeeds, so a bad id that was forwarded by mistake would come back
    // with code 0 and fail its case.
    scripted_peer peer([](std::string const& method, json::object const&) -> json::value {
        if (method == "getPhoto") throw comm::not_found_error("image not found");
        return json::value(json::array());
    });
    // E2 keeps its row in peer_engines, so the failure in the last case comes from the link and
    // not from the engine being unknown.
    peer.set_offline("E2");
    struct case_type {
        char const* args;
        int code;
        char const* text;
        bool link_asked; // whether a link to the engine was asked for
    };
    // An array of the wrong length is an "invalid library id", whereas a missing key, a non-array
    // or an engine that is not a text fails in the json access with bad_get. These all end as
    // LOGIC_ERROR before a link is asked for.
    std::vector<case_type> const cases{
        {R"({"LibraryId": ["E1"]})", comm::exception::LOGIC_ERROR, "invalid library id", false},
        {R"({"LibraryId": ["E1", 1, 2]})", comm::exception::LOGIC_ERROR, "invalid library id", false},
        {R"({"LibraryId": []})", comm::exception::LOGIC_ERROR, "invalid library id", false},
        {R"({})", comm::exception::LOGIC_ERROR, "bad_get", false},
        {R"({"LibraryId": "E1"})", comm::exception::LOGIC_ERROR, "bad_get", false},
        {R"({"LibraryId": [1, 1]})", comm::exception::LOGIC_ERROR, "bad_get", false},
        {R"({"LibraryId": ["E2", 1]})", comm::exception::CONNECTION_FAILURE, "connection to peer failed", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        peer.clear();
        auto const [code, text] = f.call("peerPhotos", c.args);
        EXPECT_EQ(code, c.code) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        // For E2 one link is asked for, yet no call is recorded because the link fails first; for
        // the malformed ids there is neither.
        EXPECT_EQ(peer.link_requests().size(), c.link_asked ? 1u : 0u);
        EXPECT_TRUE(peer.calls().empty());
    }
    // The peer's own error reaches the interface as it is.
    auto const [code, text] = f.call("peerGetPhoto", R"({"LibraryId": ["E1", "h1"], "ImageId": 1})");
    // The code and the whole message are compared for equality, so a prefix added on the way or a
    // change to a general error code would fail here.
    EXPECT_EQ(code, comm::exception::NOT_FOUND_ERROR);
    EXPECT_EQ(text, "image not found");
}

TEST(PeerBrowse, SharingMethodsAndRemoteSessions) {
    browse_library f;
    // This peer would answer any call with success, so the errors expected below cannot come from
    // it.
    scripted_peer peer([](std::string const&, json::object const&) { return json::value(json::array()); });
    for (char const* method : {"sharing.getInstances", "sharing.deactiveInstance"}) {
        // The error is the same with and without a "LibraryId", so these methods do not get as far
        // as forwarding.
        for (char const* args : {"{}", R"({"LibraryId": ["E1", "h1"]})"}) {
            auto const [code, text] = f.call(method, args);
            EXPECT_EQ(code, comm::exception::RUNTIME_ERROR) << method;
            EXPECT_NE(text.find("not implemented"), std::string::npos) << method << ": " << text;
        }
    }
    for (char const* method : {"peerLibraries", "peerAlbumTypes", "peerAlbums", "peerPhotos", "peerFaces",
                               "peerPeople", "peerGetThumbnail", "peerGetPhoto", "peerArrayOpen",
                               "peerArrayClose", "peerArraySlice", "peerArrayCompare", "sharing.getInstances",
                               "sharing.deactiveInstance"}) {
        // The arguments name an online engine and its real handle, so the refusal is due to the
        // session being remote and not to bad input.
        auto const [code, text] = session_test::run(*f.remote, method, R"({"LibraryId": ["E1", "h1"]})");
        EXPECT_EQ(code, comm::exception::METHOD_NOT_FOUND) << method << ": " << text;
    }
    // The record is not cleared between the two loops, so this covers the local sharing calls as
    // well as the remote ones.
    EXPECT_TRUE(peer.link_requests().empty());
}

} // namespace ui_peer_browse_test
