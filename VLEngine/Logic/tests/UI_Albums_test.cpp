// The album tree methods, called in process on local and remote interface sessions over a new library
// with a small fixed tree, and over loopback where the order of replies and statuses matters.

#include "Logic/LocalUI.hpp"
#include "Logic/RemoteUI.hpp"
#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "applog/sink.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using session_test::args_of;
using session_test::text_of;

// The tagged integer of an album (n * 16 + 3) and of a photo (n * 16 + 5).
std::string A(long long n) {
    // The tag sits below the multiplier, so A(1) is 19, A(2) is 35 and A(4) is 67, and (value - 3)
    // / 16 gives the row number back. Literal ids such as 19 in the list cases and the arithmetic
    // in the listing helpers rely on this.
    return std::to_string(n * 16 + 3);
}
std::string I(long long n) {
    // I(3) is 53. Because the remainders modulo 16 differ, an album id and a photo id are never
    // the same number, even for equal row numbers.
    return std::to_string(n * 16 + 5);
}

// The tree of the album list tests (database order = id order):
//   1 event Summer          2 event beach (parent 1)      3 event Alps (parent 1)
//   4 event deep (parent 2) 5 place Paris                 6 keyword trip
//   7 keyword Tags          8 fixed Coll                  9 event Winter
//  10 event Zed (parent 1)
// Photos 1..6 (photo n dated 2020-0n-01, photo 3 dated 2019); photo 5 is not present, photo 4 hidden.
char const* const tree_sql =
    "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
    " (1, NULL, 'event', 'Summer'), (2, 1, 'event', 'beach'), (3, 1, 'event', 'Alps'),"
    " (4, 2, 'event', 'deep'), (5, NULL, 'place', 'Paris'), (6, NULL, 'keyword', 'trip'),"
    " (7, NULL, 'keyword', 'Tags'), (8, NULL, 'fixed', 'Coll'), (9, NULL, 'event', 'Winter'),"
    " (10, 1, 'event', 'Zed');"
    "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
    " present, hidden) VALUES"
    " (1, 1, 'h1', 1, 1, '20200701T000000', '20200101T000000', 1, 0),"
    " (2, 1, 'h2', 1, 1, '20200601T000000', '20200101T000000', 1, 0),"
    " (3, 1, 'h3', 1, 1, '20190101T000000', '20200101T000000', 1, 0),"
    " (4, 1, 'h4', 1, 1, '20200801T000000', '20200101T000000', 1, 1),"
    " (5, 1, 'h5', 1, 1, '20200901T000000', '20200101T000000', 0, 0),"
    " (6, 1, 'h6', 1, 1, '20201001T000000', '20200101T000000', 1, 0);"
    "INSERT INTO image_files(file_path, imageid) VALUES ('a/1.jpg', 1), ('a/2.jpg', 2), ('b/3.jpg', 3),"
    " ('b/4.jpg', 4), ('c/5.jpg', 5), ('c/6.jpg', 6);"
    "INSERT INTO album_images(albumid, imageid, image_position) VALUES"
    " (2, 1, NULL), (3, 2, NULL), (9, 3, NULL), (1, 4, NULL), (1, 5, NULL), (8, 6, 10), (8, 1, 20);";

// A library made current for the length of a test, a user database, a local and a remote session and
// a log capture at DEBUG.
struct album_fixture : library_session_fixture::library_session {
    // With `with_tree` false the library starts without albums or photos, and a test inserts its
    // own rows, so the first album it creates gets a predictable id. Rows are written before the
    // sessions are opened.
    explicit album_fixture(bool with_tree = true) {
        if (with_tree) {
            exec(tree_sql);
            // The INSERTs name no date or thumbnail column, so these two updates derive them from
            // the memberships. The cases that order by "date" and the comparison of thumbnails
            // depend on it, and without the commit the sessions would not see the result.
            dba::unique_transaction t(db);
            Data::Lib::Albums a(db);
            a.update_all_dates();
            a.update_all_thumbnails();
            t.commit();
        }
        open_sessions();
    }

    // Albums and memberships, marked rows included: what undo must give back exactly.
    std::string snapshot() {
        return rows("SELECT albumid, _df, album_parentid, album_type, album_name FROM albums ORDER BY 1") +
               rows("SELECT albumid, imageid FROM album_images ORDER BY 1, 2");
    }
};

// The names of a reply of "albums", in order.
std::string names_of(json::value const& reply) {
    std::string out;
    // The names are joined by commas without a blank. An empty reply gives "", which is what the
    // cases with an empty "AlbumIds" or "Types" list expect.
    for (auto const& o : reply.get<json::array>()) {
        if (!out.empty()) out += ",";
        out += session_test::at(o.get<json::object>(), "Name").get<json::string>().str();
    }
    return out;
}

// One fixture serves all the cases because "albums" is used here just to read. Names sort without
// regard to case: "beach" stands between "Alps" and "Coll". With "hierarchy" each album is
// followed by its whole subtree, and the other key orders siblings: Summer, then Alps, beach with
// its child deep, Zed, and after that the next top-level album.
TEST(UIAlbums, ListSelectionAndOrder) {
    album_fixture f;
    // "35,19,67" asks for albums 2, 1 and 4, and the hierarchy still puts the parent first. An
    // unknown key, "Name" with a capital included, leaves id order and logs a warning. One type in
    // "Types" brings that type's own order, two types fall back to id order, and an explicit empty
    // "Order" overrides the type's. A null "ParentId" limits the list to top-level albums in the
    // cases that name a type, while without "Types" all ten albums come back. A string as "Order"
    // has no effect.
    struct {
        char const* args;
        char const* names;
        char const* warning; // a text the log must hold, or ""
    } const cases[] = {
        {"{}", "Summer,beach,Alps,deep,Paris,trip,Tags,Coll,Winter,Zed", ""},
        {R"({"Order":["-name"]})", "Zed,Winter,trip,Tags,Summer,Paris,deep,Coll,beach,Alps", ""},
        {R"({"Order":["type","-name"]})", "Zed,Winter,Summer,deep,beach,Alps,Coll,trip,Tags,Paris", ""},
        {R"({"Order":["hierarchy","name"]})", "Coll,Paris,Summer,Alps,beach,deep,Zed,Tags,trip,Winter", ""},
        {R"({"Order":["name","hierarchy"]})", "Coll,Paris,Summer,Alps,beach,deep,Zed,Tags,trip,Winter",
         "database query failed to correctly order records by parent id"},
        {R"({"Order":["hierarchy"],"AlbumIds":[)"
         "35,19,67"
         "]})",
         "Summer,beach,deep", ""},
        {R"({"Order":["hierarchy","-name"],"ParentId":19})", "Zed,beach,Alps", ""},
        {R"({"Order":["size"]})", "Summer,beach,Alps,deep,Paris,trip,Tags,Coll,Winter,Zed",
         "albums: invalid ordering 'size'"},
        {R"({"Order":["-size"]})", "Summer,beach,Alps,deep,Paris,trip,Tags,Coll,Winter,Zed",
         "albums: invalid ordering '-size'"},
        {R"({"Order":["Name"]})", "Summer,beach,Alps,deep,Paris,trip,Tags,Coll,Winter,Zed",
         "albums: invalid ordering 'Name'"},
        // The album orders of the type: "event" is "hierarchy", "date"; below a parent only the date.
        {R"({"ParentId":19})", "Zed,Alps,beach", ""},
        {R"({"Types":["event"]})", "Winter,Summer,Zed,Alps,beach,deep", ""},
        {R"({"Types":["keyword"]})", "Tags,trip", ""},
        {R"({"Types":["event","place"]})", "Summer,beach,Alps,deep,Paris,Winter,Zed", ""},
        {R"({"Types":["keyword"],"Order":[]})", "trip,Tags", ""},
        {R"({"Types":["event"],"ParentId":null})", "Winter,Summer", ""},
        {R"({"Types":["place"],"ParentId":null})", "Paris", ""},
        {R"({"ParentId":null})", "Summer,beach,Alps,deep,Paris,trip,Tags,Coll,Winter,Zed", ""},
        {R"({"AlbumIds":[]})", "", ""},
        {R"({"Types":[]})", "", ""},
        {R"({"AlbumIds":null,"Order":"name"})", "Summer,beach,Alps,deep,Paris,trip,Tags,Coll,Winter,Zed", ""},
    };
    // For the date order below album 1, Zed has no photos and so no date and comes first, then
    // Alps with photo 2 of June 2020, then beach with photo 1 of July 2020. Among the top-level
    // events, Winter precedes Summer through its photo of 2019.
    for (auto const& c : cases) {
        // The log is shared by the cases; without clearing it, a warning from an earlier case
        // could satisfy the check of a later one.
        f.log.clear();
        json::value const reply = f.ok("albums", c.args);
        EXPECT_EQ(names_of(reply), c.names) << c.args;
        if (*c.warning) {
            EXPECT_NE(f.logged().find(c.warning), std::string::npos) << c.args << "\n" << f.logged();
        }
        // This is part of the message logged when fewer albums are listed than were selected. No
        // case here may cause it, not even those which select a child without its parent or a
        // subtree without its root.
        EXPECT_EQ(f.logged().find("but we expected"), std::string::npos) << c.args;
    }
}

// Checks the full set of keys, the thumbnail columns against the database, and the counts. The
// local session is asked with the three flags that add keys, the remote session without them, so
// the difference between the two replies shows which keys are optional.
TEST(UIAlbums, ListObjectsAndCounts) {
    album_fixture f;
    // Album 1 holds photo 4 (present, hidden) and photo 5 (not present); album 3 holds photo 2; album 6
    // holds nothing.
    json::value const reply =
        f.ok("albums", R"({"AlbumIds":[)" + A(1) + "," + A(3) + "," + A(6) +
                           R"(],"ImageCounts":true,"AlbumCounts":true,"SharingFlag":true})");
    json::array const& list = reply.get<json::array>();
    ASSERT_EQ(list.size(), 3u) << text_of(reply);
    // The query turns the stored thumbnail row number into the tagged form, so photo 2 reads 37,
    // as in the reply. Fields are separated by "|", a NULL reads "-" and each row ends with a line
    // break; the text built from the reply below has to follow the same format.
    std::string const thumbs =
        f.rows("SELECT albumid, thumbid * 16 + 5, thumb_auto, serial_number FROM albums"
               " WHERE albumid IN (1, 3, 6) ORDER BY 1");
    std::string listed;
    for (auto const& o : list) {
        json::object const& album = o.get<json::object>();
        std::string keys;
        // Collecting the names into one text makes an added, dropped or differently ordered key
        // fail, which looking up single keys would not notice.
        for (auto const& [key, value] : album)
            keys += key.str() + " ";
        EXPECT_EQ(keys, "AlbumId ChildCount HiddenCount ImageCount Name ParentId SN Shared ThumbnailAuto "
                        "ThumbnailId Type ");
        auto const v = [&](char const* key) { return text_of(session_test::at(album, key)); };
        EXPECT_EQ(v("Shared"), "null") << "no account, no sharing set";
        // Rebuilds one database row from the JSON object: the album id is untagged, so 19 becomes
        // 1, null becomes "-" and the boolean becomes 1 or 0. The ids are queried in ascending
        // order, the same order in which the list returns these three albums.
        listed += std::to_string((std::stoll(v("AlbumId")) - 3) / 16) + "|" +
                  (v("ThumbnailId") == "null" ? std::string("-") : v("ThumbnailId")) + "|" +
                  (v("ThumbnailAuto") == "true" ? "1" : "0") + "|" + v("SN") + "\n";
    }
    EXPECT_EQ(listed, thumbs);
    // Joins parent, image count, hidden count and child count of the album at position i of the
    // reply, so each expectation below is one short text.
    auto const counts = [&](std::size_t i) {
        json::object const& album = list[i].get<json::object>();
        return text_of(session_test::at(album, "ParentId")) + " " +
               text_of(session_test::at(album, "ImageCount")) + " " +
               text_of(session_test::at(album, "HiddenCount")) + " " +
               text_of(session_test::at(album, "ChildCount"));
    };
    // Photo 4 is present and hidden, so it counts both as an image and as hidden; photo 5 is not
    // present and counts as neither. The three children are albums 2, 3 and 10. Album 4 is a
    // grandchild and is not counted.
    EXPECT_EQ(counts(0), "null 1 1 3");
    EXPECT_EQ(counts(1), A(1) + " 1 0 0");
    EXPECT_EQ(counts(2), "null 0 0 0");
    // A remote session gets the same objects with the run's typed ids; no flags, only the base keys.
    auto const [code, text] = session_test::run(*f.remote, "albums", R"({"AlbumIds":[)" + A(3) + "]}");
    ASSERT_EQ(code, 0) << text;
    json::object const o = json::decode_json(json::string(text)).get<json::array>()[0].get<json::object>();
    // Seven is the eleven keys of the local reply less "ImageCount", "HiddenCount", "ChildCount"
    // and "Shared", which come with the three flags.
    EXPECT_EQ(o.size(), 7u) << text;
    // The expected ids are made by the id types themselves, since the plain n * 16 + 3 form of A()
    // holds for the local session alone.
    EXPECT_EQ(text_of(session_test::at(o, "AlbumId")),
              text_of(Data::Lib::AlbumId::to_json(Data::Lib::AlbumId(3))));
    EXPECT_EQ(text_of(session_test::at(o, "ParentId")),
              text_of(Data::Lib::AlbumId::to_json(Data::Lib::AlbumId(1))));
    EXPECT_EQ(text_of(session_test::at(o, "ThumbnailId")),
              text_of(Data::Lib::ImageId::to_json(Data::Lib::ImageId(2))));
}

TEST(UIAlbums, ListFailures) {
    album_fixture f;
    // An unknown peer or group gives code 9, an argument of the wrong kind code 5. A wrong element
    // inside "Order" or "Types" is an error, whereas a value of "Order" that is not an array at
    // all is passed over, as the selection cases show. An empty `text` matches whatever the error
    // says, because searching for "" succeeds in every string.
    struct {
        char const* args;
        int code;
        char const* text;
    } const cases[] = {
        {R"({"EntityId":{"r":999}})", 9, "peer not found"},
        {R"({"EntityId":{"h":999}})", 9, "peer group not found"},
        {R"({"Order":["name",5]})", 5, "json::bad_get"},
        {R"({"Types":["event",1]})", 5, "json::bad_get"},
        {R"({"AlbumIds":["x"]})", 5, ""},
    };
    for (auto const& c : cases) {
        auto const [code, text] = f.call("albums", c.args);
        EXPECT_EQ(code, c.code) << c.args << ": " << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.args << ": " << text;
    }
}

// A parent cycle stored in the file: its albums have no listed parent and are left out with a warning.
TEST(UIAlbums, ListLeavesOutAStoredParentCycle) {
    album_fixture f;
    // Album 11 is inserted without a parent because row 12 does not exist yet. The UPDATE then
    // closes the loop 11 to 12 to 11, with album 13 hanging below it.
    f.exec("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
           " (11, NULL, 'fixed', 'loop a'), (12, 11, 'fixed', 'loop b'), (13, 11, 'fixed', 'below');"
           "UPDATE albums SET album_parentid = 12 WHERE albumid = 11;");
    json::value const reply = f.ok("albums", R"({"Order":["hierarchy","name"],"AlbumCounts":true})");
    EXPECT_EQ(names_of(reply), "Coll,Paris,Summer,Alps,beach,deep,Zed,Tags,trip,Winter");
    // Albums 12 and 13 both name 11 as parent and album 11 names 12, so three albums are left out
    // but just two distinct parents are reported. The next message counts albums instead: 10
    // listed of 13 selected.
    EXPECT_NE(f.logged().find("parent album not found for children (2 parents missing)"), std::string::npos)
        << f.logged();
    EXPECT_NE(f.logged().find("album list has 10 records but we expected 13"), std::string::npos)
        << f.logged();
}

TEST(UIAlbums, CountsAndTypes) {
    album_fixture f;
    // The reply keeps the positions of the request and puts null where a name is not known. Names
    // are compared with case, so "Albums" is null although "albums" gives 10. Absent "Items" or an
    // element that is not a string fails with code 5.
    EXPECT_EQ(text_of(f.ok("albumsCounts", R"({"Items":["albums","photos","Albums"]})")), "[10,null,null]");
    EXPECT_EQ(text_of(f.ok("albumsCounts", R"({"Items":[]})")), "[]");
    EXPECT_EQ(f.call("albumsCounts", "{}").first, 5);
    EXPECT_EQ(f.call("albumsCounts", R"({"Items":[1]})").first, 5);
    // "ChildCount" of a type counts its top-level albums: the tree has six events, but only Summer
    // and Winter have no parent, hence 2. "MultiMembership" is the rule the writing tests build
    // on: a photo may lie in several keyword or fixed albums, but in one event and one place
    // album.
    EXPECT_EQ(
        text_of(f.ok("albumTypes")),
        R"([{"AlbumOrder":["hierarchy","date"],"ChildCount":2,"Description":"Events","Hierarchy":true,)"
        R"("MultiMembership":false,"Type":"event"},)"
        R"({"AlbumOrder":["hierarchy","name"],"ChildCount":1,"Description":"Places","Hierarchy":true,)"
        R"("MultiMembership":false,"Type":"place"},)"
        R"({"AlbumOrder":["name"],"ChildCount":2,"Description":"Keywords","Hierarchy":false,)"
        R"("MultiMembership":true,"Type":"keyword"},)"
        R"({"AlbumOrder":["hierarchy","name"],"ChildCount":1,"Description":"Collections","Hierarchy":true,)"
        R"("MultiMembership":true,"Type":"fixed"}])");
}

TEST(UIAlbums, TypesOfAnEmptyLibrary) {
    album_fixture f(false);
    // A type without albums is left out unless "IncludeEmpty" is the boolean true. The string
    // "yes" is not an error, it counts as not set. With the flag, the four types are listed with a
    // count of 0.
    EXPECT_EQ(text_of(f.ok("albumTypes")), "[]");
    EXPECT_EQ(text_of(f.ok("albumTypes", R"({"IncludeEmpty":"yes"})")), "[]");
    json::value const all = f.ok("albumTypes", R"({"IncludeEmpty":true})");
    ASSERT_EQ(all.get<json::array>().size(), 4u);
    for (auto const& t : all.get<json::array>())
        EXPECT_EQ(text_of(session_test::at(t.get<json::object>(), "ChildCount")), "0");
    EXPECT_EQ(text_of(f.ok("albums")), "[]");
}

// "delay" in process: the local session sends each type as a status; a remote session's delay is
// ignored, statuses and pause alike; a negative delay counts as none.
TEST(UIAlbums, TypesDelayStatuses) {
    album_fixture f(false);
    f.exec("INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'event', 'e'), (2, 'fixed', 'f')");
    for (bool local : {true, false}) {
        std::vector<std::string> statuses;
        // The two sessions have different static types, so the cast gives both arms of the
        // conditional the common base that the call below goes through. The same code then runs
        // against each.
        comm::state& s = local ? static_cast<comm::state&>(*f.local) : *f.remote;
        // The statuses go to the callback while the call runs, and the reply is pulled from the
        // returned object afterwards. With two types in the library, two statuses are expected,
        // equal to the two elements of the reply and in the same order.
        json::value_puller p = s.dispatch_call(json::string("albumTypes"), args_of(R"({"delay":-3})"),
                                               [&](json::value const& v) {
                                                   statuses.push_back(text_of(v));
                                                   return true;
                                               });
        json::array const reply = p.to_value().get<json::array>();
        ASSERT_EQ(reply.size(), 2u);
        if (local) {
            ASSERT_EQ(statuses.size(), 2u);
            EXPECT_EQ(statuses[0], text_of(reply[0]));
            EXPECT_EQ(statuses[1], text_of(reply[1]));
        } else {
            EXPECT_TRUE(statuses.empty());
        }
    }
    // A delay that is not an integer fails after the first status.
    std::vector<std::string> statuses;
    // Shows when the delay is read: one status has already gone out by the time the string "1" is
    // rejected. A caller therefore has to expect statuses from a call that ends in an error.
    EXPECT_THROW(f.local->dispatch_call(json::string("albumTypes"), args_of(R"({"delay":"1"})"),
                                        [&](json::value const& v) {
                                            statuses.push_back(text_of(v));
                                            return true;
                                        }),
                 comm::logic_error);
    EXPECT_EQ(statuses.size(), 1u);
    // Local-only methods are not there for a remote session.
    for (char const* method : {"newAlbum", "addItemsToAlbum", "renameAlbum", "getAd", "recordAdClicked"})
        EXPECT_EQ(session_test::run(*f.remote, method, R"({"Name":"x"})").second, "method not found")
            << method;
}

// Over loopback: the delayed call's statuses come before its reply, and a second connection's write is
// answered during the pause, since the counts were read and the library released before it.
TEST(UIAlbums, TypesDelayReleasesTheLibrary) {
    album_fixture f(false);
    f.exec("INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'event', 'e'), (2, 'fixed', 'f')");
    // The clients take the port from the server, so the test depends on no fixed number. Every
    // connection gets its own session from the factory passed to start().
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(&Logic::LocalUI::create, 0);
    {
        // The inner block closes both connections before the server is stopped.
        session_test::line_client slow(server->port()), fast(server->port());
        // Both connections agree on the protocol before any other call and announce message types
        // up to 4. The lines checked below begin with type 4 for a status and type 2 for the
        // reply.
        for (auto* c : {&slow, &fast})
            EXPECT_NE(
                c->call(1, "version", R"({"protocolVersion":1,"maxMessageType":4})").find(R"("code":0)"),
                std::string::npos);
        // Sent without waiting for an answer, so that this thread can use the other connection
        // while the call is under way. The lines of call 2 are then read one at a time: a status
        // for "event", a status for "fixed", and the reply.
        slow.send(R"({"type":1,"id":2,"method":"albumTypes","args":{"delay":1}})");
        std::string const first = slow.line();
        EXPECT_EQ(first.rfind(R"({"type":4,"id":2,)", 0), 0u) << first;
        EXPECT_NE(first.find(R"("Type":"event")"), std::string::npos) << first;
        // The slow call now pauses; the write of another connection goes through at once.
        std::string const made = fast.call(2, "newAlbum", R"({"Name":"during"})");
        EXPECT_NE(made.find(R"("code":0)"), std::string::npos) << made;
        std::string const second = slow.line();
        EXPECT_EQ(second.rfind(R"({"type":4,"id":2,)", 0), 0u) << second;
        EXPECT_NE(second.find(R"("Type":"fixed")"), std::string::npos) << second;
        std::string const reply = slow.line();
        EXPECT_EQ(reply.rfind(R"({"type":2,"id":2,"code":0,)", 0), 0u) << reply;
    }
    server->stop(1);
}

TEST(UIAlbums, NewAlbum) {
    album_fixture f(false);
    // Albums 3 and 4 exist as rows but are marked by `_df`. The cases below treat them as gone: 3
    // cannot be a parent, and the name "old" of 4 is free again under album 2.
    f.exec("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
           " (1, NULL, 'keyword', 'kw'), (2, NULL, 'event', 'ev'), (3, NULL, 'event', 'gone'),"
           " (4, 2, 'event', 'old');"
           "UPDATE albums SET _df = 1 WHERE albumid IN (3, 4);");
    // The cases run in order on one library, and their ids depend on each other: the first
    // creation gives album 5, each further one the next number, and failures use none up. Moving
    // or adding a case shifts the ids after it. The reply is the bare id without a conflict
    // policy, and an object with "Created" where the policy is given.
    struct {
        std::string args;
        int code;
        std::string reply; // the reply, or a text the error holds
    } const cases[] = {
        {R"({"Name":"Trip"})", 0, A(5)},
        {R"({"Name":"Trip","Type":"keyword"})", 0, A(6)},
        {R"({"Name":"Trip","Type":"keyword"})", 13, "album exists"},
        {R"({"Name":"Trip","Type":"keyword","ConflictPolicy":1})", 0,
         R"({"AlbumId":)" + A(6) + R"(,"Created":false})"},
        {R"({"Name":"trip","Type":"keyword","ConflictPolicy":1})", 0,
         R"({"AlbumId":)" + A(7) + R"(,"Created":true})"},
        {R"({"Name":"Trip","ParentId":)" + A(1) + "}", 5, "cannot place new album in non-hierarchy album"},
        {R"({"Name":"Trip","ParentId":)" + A(2) + R"(,"Type":"keyword"})", 0, A(8)},
        {R"({"Name":"x","ParentId":)" + A(3) + "}", 9, "album not found"},
        {R"({"Name":"old","ParentId":)" + A(2) + "}", 0, A(9)},
        {R"({"Name":"x","ParentId":)" + A(99) + "}", 9, "album not found"},
        {R"({"Name":"x","Type":"Event"})", 9, "album type not found"},
        {R"({"Name":"x","Type":5})", 0, A(10)},
        {R"({"Name":""})", 0, A(11)},
        {R"({"Name":""})", 13, "album exists"},
        {R"({})", 5, "json::bad_get"},
        {R"({"Name":7})", 5, "json::bad_get"},
        {R"({"Name":"x","ParentId":"zz"})", 5, ""},
    };
    // Without "Type", or with one that is not a string, the album becomes "fixed". Under a parent
    // the parent's type wins: "keyword" under event 2 still gives an event, row 8. Namesakes count
    // within the same type and parent and with case, so "trip" is created beside "Trip". The empty
    // name is accepted, but like others just once in a place.
    for (auto const& c : cases) {
        auto const [code, text] = f.call("newAlbum", c.args);
        EXPECT_EQ(code, c.code) << c.args << ": " << text;
        if (c.code == 0)
            EXPECT_EQ(text, c.reply) << c.args;
        else
            EXPECT_NE(text.find(c.reply), std::string::npos) << c.args << ": " << text;
    }
    EXPECT_EQ(f.rows("SELECT albumid, album_parentid, album_type, album_name FROM albums WHERE albumid > 4"),
              "5|-|fixed|Trip\n6|-|keyword|Trip\n7|-|keyword|trip\n8|2|event|Trip\n9|2|event|old\n"
              "10|-|fixed|x\n11|-|fixed|\n");
}

TEST(UIAlbums, NotImplemented) {
    album_fixture f(false);
    // These methods fail with code 6 whatever their arguments are. The two record methods further
    // down are different: they succeed with null, so a client calling them sees no error.
    for (char const* method : {"getZoneAds", "getAd", "getSSL"}) {
        auto const [code, text] = f.call(method, R"({"any":1})");
        EXPECT_EQ(code, 6) << method;
        EXPECT_NE(text.find("not implemented"), std::string::npos) << method << ": " << text;
    }
    for (char const* method : {"recordAdClicked", "recordAdDisplayTime"})
        EXPECT_EQ(f.call(method, R"({"any":1})"), std::make_pair(0, std::string("null"))) << method;
}

// The tree of the writing tests:
//   1 fixed A (photo 2)   2 fixed B          3 fixed Bc (parent 2)  4 event E1 (photo 1)  5 event E2
//   6 place P1 (photo 1)  7 place P2         8 keyword K            9 fixed P              10 fixed Summer
//   (parent 9)
//  11 fixed Summer (photo 3)                 12 fixed X             13 keyword K2          14 fixed kid
//  (parent 11)
char const* const write_sql =
    "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
    " (1, NULL, 'fixed', 'A'), (2, NULL, 'fixed', 'B'), (3, 2, 'fixed', 'Bc'), (4, NULL, 'event', 'E1'),"
    " (5, NULL, 'event', 'E2'), (6, NULL, 'place', 'P1'), (7, NULL, 'place', 'P2'), (8, NULL, 'keyword', "
    "'K'),"
    " (9, NULL, 'fixed', 'P'), (10, 9, 'fixed', 'Summer'), (11, NULL, 'fixed', 'Summer'),"
    " (12, NULL, 'fixed', 'X'), (13, NULL, 'keyword', 'K2'), (14, 11, 'fixed', 'kid');"
    "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
    " present) VALUES"
    " (1, 1, 'h1', 1, 1, '20200701T000000', '20200101T000000', 1),"
    " (2, 1, 'h2', 1, 1, '20200601T000000', '20200101T000000', 1),"
    " (3, 1, 'h3', 1, 1, '20190101T000000', '20200101T000000', 1);"
    "INSERT INTO image_files(file_path, imageid) VALUES ('a/1.jpg', 1), ('a/2.jpg', 2), ('b/3.jpg', 3);"
    "INSERT INTO album_images(albumid, imageid) VALUES (1, 2), (4, 1), (6, 1), (11, 3);";

// Live albums with their parents and names, and every membership.
std::string live_tree(album_fixture& f) {
    // Marked albums are left out, so it makes no difference to a comparison whether undo deletes a
    // created album or marks it. Memberships are read without that filter, so one left behind on a
    // marked album would show.
    return f.rows("SELECT albumid, album_parentid, album_type, album_name FROM albums WHERE _df IS NULL"
                  " ORDER BY 1") +
           "--\n" + f.rows("SELECT albumid, imageid FROM album_images ORDER BY 1, 2");
}

// Each case runs on a new library, checks the effect with its own query, and then undoes the call.
// Failures are compared with the tree from before, which covers calls that are refused after part
// of the work is done.
TEST(UIAlbums, AddItemsAndMoveAlbums) {
    // Photo 1 starts in event 4 and place 6. Adding it to event 5 takes it out of 4, because an
    // event photo has one album, and leaves the place alone. "Type" without an album takes the
    // photo out of its album of that type if the type allows one membership: "place" leaves just
    // album 4, while "keyword" changes nothing. With a "Name" the album is created first, as
    // number 15.
    struct {
        std::string args;
        int code;
        std::string expect; // an error text, or the rows of `check` after the call
        std::string check;
    } const cases[] = {
        // Photos, by the destination's type.
        {R"({"ParentId":)" + A(1) + R"(,"ImageIds":[)" + I(1) + "," + I(2) + "]}", 0, "1|1\n1|2\n",
         "SELECT albumid, imageid FROM album_images WHERE albumid = 1 ORDER BY 2"},
        {R"({"ParentId":)" + A(5) + R"(,"ImageIds":[)" + I(1) + "]}", 0, "5\n6\n",
         "SELECT albumid FROM album_images WHERE imageid = 1 ORDER BY 1"},
        {R"({"Type":"place","ImageIds":[)" + I(1) + "]}", 0, "4\n",
         "SELECT albumid FROM album_images WHERE imageid = 1 ORDER BY 1"},
        {R"({"Type":"keyword","ImageIds":[)" + I(1) + "]}", 0, "4\n6\n",
         "SELECT albumid FROM album_images WHERE imageid = 1 ORDER BY 1"},
        {R"({"Name":"Trip","Type":"keyword","ImageIds":[)" + I(1) + "]}", 0, "15|-|keyword|Trip|1\n",
         "SELECT a.albumid, album_parentid, album_type, album_name, imageid FROM albums a"
         " JOIN album_images i ON i.albumid = a.albumid WHERE a.albumid > 14"},
        // Albums.
        {R"({"AlbumIds":[)" + A(3) + "]}", 0, "3|-\n",
         "SELECT albumid, album_parentid FROM albums WHERE albumid = 3"},
        {R"({"Name":"New","ParentId":)" + A(9) + R"(,"AlbumIds":[)" + A(12) + "]}", 0, "12|15\n15|9\n",
         "SELECT albumid, album_parentid FROM albums WHERE albumid IN (12, 15) ORDER BY 1"},
        {R"({"ParentId":)" + A(9) + R"(,"AlbumIds":[)" + A(11) + R"(],"ConflictPolicy":1})", 0,
         "11|-|0\n14|10|1\n10|3|9\n",
         "SELECT albumid, album_parentid, _df IS NULL FROM albums WHERE albumid IN (11, 14)"
         " UNION ALL SELECT albumid, imageid, 9 FROM album_images WHERE albumid IN (10, 11)"},
        {R"({"ParentId":)" + A(9) + R"(,"AlbumIds":[)" + A(10) + R"(],"ConflictPolicy":1})", 0, "10|9\n",
         "SELECT albumid, album_parentid FROM albums WHERE albumid = 10"},
        // Failures.
        {R"({"ParentId":)" + A(1) + R"(,"AlbumIds":[)" + A(1) + "]}", 13,
         "adding ancestor as child violates hierarchy", ""},
        {R"({"ParentId":)" + A(3) + R"(,"AlbumIds":[)" + A(2) + "]}", 13,
         "adding ancestor as child violates hierarchy", ""},
        {R"({"AlbumIds":[)" + A(4) + "," + A(6) + "]}", 5, "child albums must all be same type", ""},
        {R"({"AlbumIds":[)" + A(99) + "]}", 5, "child albums must all be same type", ""},
        {R"({"ParentId":)" + A(1) + R"(,"AlbumIds":[)" + A(4) + "]}", 5,
         "child album must be same type as parent", ""},
        {R"({"ParentId":)" + A(8) + R"(,"AlbumIds":[)" + A(13) + "]}", 5,
         "cannot place albums in non-hierarchy album", ""},
        {R"({"ParentId":)" + A(9) + R"(,"AlbumIds":[)" + A(11) + "]}", 13, "album exists", ""},
        {R"({"ParentId":)" + A(9) + R"(,"AlbumIds":[)" + A(10) + "]}", 13, "album exists", ""},
        {R"({"Name":"Summer","ParentId":)" + A(9) + R"(,"AlbumIds":[)" + A(12) + "]}", 13, "album exists",
         ""},
        {R"({"ImageIds":[)" + I(1) + "]}", 5, "album type not specified", ""},
        {R"({"Type":"Fixed"})", 9, "type not found", ""},
        {R"({"Type":1})", 5, "json::bad_get", ""},
        {R"({"ParentId":)" + A(99) + "}", 9, "album not found", ""},
        {R"({"ImageIds":["x"],"Type":"fixed"})", 5, "", ""},
    };
    // The three names share one handler: every case under the first, two under the others.
    for (char const* method : {"addItemsToAlbum", "setAlbumParent", "addPhotosToAlbum"}) {
        // Merging shows in the case that moves 11 into 9 with the policy: 9 already has a Summer,
        // album 10. So 11 is marked, its child 14 moves under 10 and its photo 3 into 10; the
        // constant 9 in that query just fills the third column. Moving 10 to where it already is
        // finds itself as namesake, hence "album exists" without the policy and no change with it.
        std::size_t const n = std::string(method) == "addItemsToAlbum" ? std::size(cases) : 2;
        // The parentheses matter: they select the constructor taking a range and copy the first n
        // rows, with the element type deduced from the unnamed struct. Braces would make a vector
        // holding the two pointers instead.
        for (auto const& c : std::vector(std::begin(cases), std::begin(cases) + n)) {
            // A new library for each case keeps the ids fixed, so a created album is number 15
            // every time, and keeps one case's writes away from the next.
            album_fixture f(false);
            f.exec(write_sql);
            std::string const before = live_tree(f);
            auto const [code, text] = f.call(method, c.args);
            ASSERT_EQ(code, c.code) << method << " " << c.args << ": " << text;
            if (code != 0) {
                EXPECT_NE(text.find(c.expect), std::string::npos) << c.args << ": " << text;
                EXPECT_EQ(live_tree(f), before) << c.args << ": a failed call changes nothing";
                continue;
            }
            EXPECT_EQ(f.rows(c.check), c.expect) << c.args;
            // For this method the reply itself is the undo record. The methods that create albums
            // from other sources wrap it in an object under "undo" instead.
            f.undo(json::decode_json(json::string(text)));
            EXPECT_EQ(live_tree(f), before) << c.args << ": undo gives the tree back";
        }
    }
}

TEST(UIAlbums, UnchangedWritesReplyEmptyRecords) {
    album_fixture f(false);
    f.exec(write_sql);
    // Four ways to change nothing: taking photo 1 out of a type with several memberships, adding
    // photo 2 where it already lies, renaming album 1 to its own name, and reordering no photos.
    // Each still succeeds and returns an undo record, whose list of operations is empty.
    for (auto const& [method, args] : std::vector<std::pair<std::string, std::string>>{
             {"addItemsToAlbum", R"({"Type":"keyword","ImageIds":[)" + I(1) + "]}"},
             {"addItemsToAlbum", R"({"ParentId":)" + A(1) + R"(,"ImageIds":[)" + I(2) + "]}"},
             {"renameAlbum", R"({"AlbumId":)" + A(1) + R"(,"Name":"A"})"},
             {"reorderPhotosInAlbum", R"({"AlbumId":)" + A(5) + R"(,"ImageIds":[]})"},
         }) {
        json::value const reply = f.ok(method, args);
        EXPECT_EQ(text_of(session_test::at(reply.get<json::object>(), "ops")), "[]") << method << " " << args;
    }
}

TEST(UIAlbums, Rename) {
    // Album 12 is at the top level, so its namesake there is album 11; album 10 has the same name
    // but lies under 9 and does not count. With the policy, 12 disappears from the live albums and
    // 11 stays. Names clash within one type: event 4 may become "K" although keyword 8 has that
    // name, but not "E2", the name of event 5.
    struct {
        std::string args;
        int code;
        std::string expect;
    } const cases[] = {
        {R"({"AlbumId":)" + A(14) + R"(,"Name":"kid two"})", 0,
         "4|E1\n10|Summer\n11|Summer\n12|X\n14|kid two\n"},
        // Summer under P meets its sibling Summer: merged with the policy, else refused.
        {R"({"AlbumId":)" + A(12) + R"(,"Name":"Summer"})", 13, "album exists"},
        {R"({"AlbumId":)" + A(12) + R"(,"Name":"Summer","ConflictPolicy":1})", 0,
         "4|E1\n10|Summer\n11|Summer\n14|kid\n"},
        // A top-level event may share the name of a top-level keyword album.
        {R"({"AlbumId":)" + A(4) + R"(,"Name":"K"})", 0, "4|K\n10|Summer\n11|Summer\n12|X\n14|kid\n"},
        {R"({"AlbumId":)" + A(4) + R"(,"Name":"E2"})", 13, "album exists"},
        {R"({"AlbumId":)" + A(99) + R"(,"Name":"x"})", 9, "album not found"},
        {R"({"AlbumId":)" + A(4) + "}", 5, "json::bad_get"},
    };
    for (auto const& c : cases) {
        album_fixture f(false);
        f.exec(write_sql);
        std::string const before = live_tree(f);
        auto const [code, text] = f.call("renameAlbum", c.args);
        ASSERT_EQ(code, c.code) << c.args << ": " << text;
        if (code != 0) {
            EXPECT_NE(text.find(c.expect), std::string::npos) << c.args << ": " << text;
            continue;
        }
        // Reads just the five albums the cases can touch, and live ones alone, so a merged album
        // shows up as an absent row.
        EXPECT_EQ(f.rows("SELECT albumid, album_name FROM albums WHERE _df IS NULL"
                         " AND albumid IN (4, 10, 11, 12, 14) ORDER BY 1"),
                  c.expect)
            << c.args;
        f.undo(json::decode_json(json::string(text)));
        EXPECT_EQ(live_tree(f), before) << c.args;
    }
}

TEST(UIAlbums, ReorderThumbnailAndRemove) {
    album_fixture f(false);
    f.exec(write_sql);
    // Photo 3 becomes the latest, so that the automatic choice of album 9 (the earliest photo) is photo 2.
    f.exec("INSERT INTO album_images(albumid, imageid) VALUES (9, 1), (9, 2), (10, 3);"
           "UPDATE images SET image_date = '20210101T000000' WHERE imageid = 3;");
    {
        // The rows above were written by SQL, so the derived dates and thumbnails have to be
        // brought up to date before the tests read them. The changed date of photo 3 matters too,
        // since it feeds the automatic choice.
        dba::unique_transaction t(f.db);
        Data::Lib::Albums a(f.db);
        a.update_all_dates();
        a.update_all_thumbnails();
        t.commit();
    }
    // The first photo of an album has the highest position, hence the descending order. The
    // statement is reused after each move.
    std::string const order_sql =
        "SELECT imageid FROM album_images WHERE albumid = 9 ORDER BY image_position DESC";
    // Reordering.
    struct {
        std::string args;
        int code;
        std::string text;
    } const reorders[] = {
        {R"({"AlbumId":)" + A(9) + R"(,"ImageIds":[)" + I(1) + "],\"BeforeId\":" + I(1) + "}", 9,
         "image not found (BeforeId)"},
        {R"({"AlbumId":)" + A(9) + R"(,"ImageIds":[)" + I(1) + "],\"BeforeId\":" + I(3) + "}", 9,
         "image not found (BeforeId)"},
        {R"({"AlbumId":)" + A(9) + R"(,"ImageIds":null})", 5, "json::bad_get"},
    };
    // "BeforeId" must name a photo which lies in the album itself and is not among those being
    // moved. Photo 1 cannot be placed before itself, and photo 3 lies in sub-album 10, not in 9;
    // both give the same error. A null photo list is an error, while an empty one is accepted.
    for (auto const& c : reorders) {
        auto const [code, text] = f.call("reorderPhotosInAlbum", c.args);
        EXPECT_EQ(code, c.code) << c.args << ": " << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.args << ": " << text;
    }
    // Photo 2 is placed directly before photo 1, which gives 2, 1. Without "BeforeId", in the next
    // call, the moved photos go to the end, which gives 1, 2.
    json::value const moved = f.ok("reorderPhotosInAlbum", R"({"AlbumId":)" + A(9) + R"(,"ImageIds":[)" +
                                                               I(2) + "],\"BeforeId\":" + I(1) + "}");
    EXPECT_EQ(f.rows(order_sql), "2\n1\n");
    std::string const placed = f.rows(order_sql);
    json::value const to_end =
        f.ok("reorderPhotosInAlbum", R"({"AlbumId":)" + A(9) + R"(,"ImageIds":[)" + I(2) + "]}");
    EXPECT_EQ(f.rows(order_sql), "1\n2\n");
    f.undo(to_end);
    EXPECT_EQ(f.rows(order_sql), placed);

    // Thumbnails: photo 3 lies in the sub-album 10 of 9; photo 2 lies in 9 but not in 10.
    std::string const thumb_sql = "SELECT thumbid, thumb_auto, serial_number FROM albums WHERE albumid = 9";
    // Two errors are kept apart: photo 2 exists but lies outside album 10 (code 13), while photo 7
    // does not exist at all (code 9). An unknown album gives code 9 even without a "ThumbnailId".
    EXPECT_EQ(f.call("setAlbumThumbnail", R"({"AlbumId":)" + A(10) + R"(,"ThumbnailId":)" + I(2) + "}"),
              std::make_pair(13, std::string("image not in album")));
    EXPECT_EQ(f.call("setAlbumThumbnail", R"({"AlbumId":)" + A(9) + R"(,"ThumbnailId":)" + I(7) + "}"),
              std::make_pair(9, std::string("image not found")));
    EXPECT_EQ(f.call("setAlbumThumbnail", R"({"AlbumId":)" + A(99) + "}"),
              std::make_pair(9, std::string("album not found")));
    std::string const automatic = f.rows(thumb_sql);
    EXPECT_EQ(f.rows("SELECT thumbid, thumb_auto FROM albums WHERE albumid = 9"), "2|1\n");
    // The reply is the thumbnail chosen by hand before the call, or null if it was automatic. That
    // is why this call and the first choice of photo 3 answer null, and the repeated choice
    // answers photo 3.
    EXPECT_EQ(text_of(f.ok("setAlbumThumbnail", R"({"AlbumId":)" + A(9) + R"(,"ThumbnailId":null})")),
              "null");
    EXPECT_EQ(f.rows(thumb_sql), automatic) << "an automatic thumbnail asked to be automatic stays";
    // The row reads thumbnail, flag and serial number separated by "|", so the text after the last
    // "|" is the number; std::stoul stops at the line break behind it.
    unsigned const serial = std::stoul(automatic.substr(automatic.rfind('|') + 1));
    // Photo 3 is accepted although it lies in sub-album 10, not in 9 itself: photos from below an
    // album may represent it. The change clears the automatic flag and raises the serial number by
    // one.
    EXPECT_EQ(text_of(f.ok("setAlbumThumbnail", R"({"AlbumId":)" + A(9) + R"(,"ThumbnailId":)" + I(3) + "}")),
              "null");
    std::string const chosen = "3|0|" + std::to_string(serial + 1) + "\n";
    EXPECT_EQ(f.rows(thumb_sql), chosen);
    EXPECT_EQ(text_of(f.ok("setAlbumThumbnail", R"({"AlbumId":)" + A(9) + R"(,"ThumbnailId":)" + I(3) + "}")),
              I(3));
    EXPECT_EQ(f.rows(thumb_sql), chosen) << "the same photo again keeps the serial number";

    // Removal: absent photos change nothing; the hand-chosen thumbnail stays.
    EXPECT_EQ(
        text_of(f.ok("removePhotosFromAlbum", R"({"AlbumId":)" + A(9) + R"(,"ImageIds":[)" + I(3) + "]}")),
        "[]");
    EXPECT_EQ(text_of(f.ok("removePhotosFromAlbum", R"({"AlbumId":)" + A(9) + R"(,"ImageIds":[]})")), "[]");
    EXPECT_EQ(f.call("removePhotosFromAlbum", R"({"AlbumId":)" + A(99) + R"(,"ImageIds":[]})"),
              std::make_pair(9, std::string("album not found")));
    // The reply names the photos really taken out. Photo 3 is asked for too but lies in the
    // sub-album, so it is neither removed nor listed, and the reply is photo 1 alone. The call
    // does not reach into sub-albums, unlike the choice of a thumbnail.
    EXPECT_EQ(text_of(f.ok("removePhotosFromAlbum",
                           R"({"AlbumId":)" + A(9) + R"(,"ImageIds":[)" + I(1) + "," + I(3) + "]}")),
              "[" + I(1) + "]");
    EXPECT_EQ(f.rows(thumb_sql), chosen);
    // Album 1 holds photo 2 as its automatic thumbnail: removing it leaves the album empty and without one.
    EXPECT_EQ(f.rows("SELECT thumbid, thumb_auto, date_median IS NOT NULL FROM albums WHERE albumid = 1"),
              "2|1|1\n");
    EXPECT_EQ(
        text_of(f.ok("removePhotosFromAlbum", R"({"AlbumId":)" + A(1) + R"(,"ImageIds":[)" + I(2) + "]}")),
        "[" + I(2) + "]");
    // Both the thumbnail and the median date go back to NULL once no photo is left; stale values
    // would keep showing a photo the album no longer has.
    EXPECT_EQ(f.rows("SELECT thumbid, date_median FROM albums WHERE albumid = 1"), "-|-\n");
    // Album 9 (photo 2 left, photo 3 in its sub-album) gets the automatic thumbnail again, then loses
    // photo 2 of its own: its thumbnail and dates now come from photo 3 alone.
    EXPECT_EQ(text_of(f.ok("setAlbumThumbnail", R"({"AlbumId":)" + A(9) + "}")), I(3));
    f.ok("removePhotosFromAlbum", R"({"AlbumId":)" + A(9) + R"(,"ImageIds":[)" + I(2) + "]}");
    EXPECT_EQ(f.rows("SELECT thumbid, thumb_auto FROM albums WHERE albumid = 9"), "3|1\n");
    // The comparison gives 1 only if both dates are set and equal. Had removal cleared them, NULL
    // = NULL would be NULL in SQL and read "-".
    EXPECT_EQ(f.rows("SELECT a.date_median = b.date_median FROM albums a, albums b WHERE a.albumid = 9"
                     " AND b.albumid = 10"),
              "1\n");
}

// Sharing over the list tree: the user is account "me"; peer 1 ("p1", in group 1 "g-1") and peer 2 ("p2").
// Rules of the account's table: album 1 allows p1; album 2 denies g-1; the "place" type's policy allows;
// album 8 allows p2.
struct sharing_fixture : album_fixture {
    // The account id and the peers live in the user database, the permission table in the library,
    // so the two are set up separately. Peer 1 is in group 1 so that a rule for the group can also
    // reach the peer.
    sharing_fixture() {
        auto udb = Data::UserDB::get();
        dba::db_sqlite const user(*udb);
        dba::unique_transaction t(user);
        Data::User::Config(user).setValue("reg/user/AccountId", json::value("me"));
        t.read_handle().exec(
            "INSERT INTO peers(peerid, account_id) VALUES (1, 'p1'), (2, 'p2');"
            "INSERT INTO peer_groups(groupid, group_guid, group_name) VALUES (1, 'g-1', 'G');"
            "INSERT INTO peers_in_groups(groupid, peerid) VALUES (1, 1);");
        t.commit();
    }
    // Kept out of the constructor because the test first has to see an account that has no
    // permission table yet.
    void rules() {
        std::string table;
        {
            dba::unique_transaction t(db);
            // The table belongs to the account "me", and its name comes from this call, so the
            // INSERT below is built with it. The transaction is committed before the rows go in
            // through the fixture's own exec().
            table = Data::Lib::Config(db).ensureAlbumPermissionsTable("me");
            t.commit();
        }
        // Permission 1 allows and 2 denies. Entities are named by the account id or the group's
        // guid, not by row number. A row without an entity is the policy of its album type.
        exec("INSERT INTO " + table +
             "(album_type, albumid, entityid, permission) VALUES"
             " (NULL, 1, 'p1', 1), (NULL, 2, 'g-1', 2), ('place', NULL, NULL, 1), (NULL, 8, 'p2', 1)");
    }
    // Album number: "Shared" value, or the rule as "<PeerId|PeerGroupId|policy> <AlbumType> <album?> <perm>".
    std::string listing(std::string const& args) {
        // Writes one line for each album, for example "5:policy "place" - 1" for the rule from the
        // type's policy; strings keep their JSON quotes. "Shared" and "Rule" are written just
        // where the reply has them, so a text such as "1:null" stands for one null member and no
        // more.
        std::string out;
        json::value const reply = ok("albums", args);
        for (auto const& v : reply.get<json::array>()) {
            json::object const& o = v.get<json::object>();
            out += std::to_string((std::stoll(text_of(session_test::at(o, "AlbumId"))) - 3) / 16) + ":";
            if (o.find(json::string("Shared")) != o.end()) out += text_of(session_test::at(o, "Shared"));
            if (auto r = o.find(json::string("Rule")); r != o.end()) {
                // A null rule means that the entity was looked up and no rule applies to it. That
                // differs from an album object without the member, for which nothing is added.
                if (r->second.is_null()) {
                    out += "null";
                } else {
                    json::object const& rule = r->second.get<json::object>();
                    if (rule.find(json::string("PeerId")) != rule.end())
                        out += "peer" + text_of(session_test::at(rule, "PeerId"));
                    else if (rule.find(json::string("PeerGroupId")) != rule.end())
                        out += "group" + text_of(session_test::at(rule, "PeerGroupId"));
                    else
                        out += "policy";
                    out += " " + text_of(session_test::at(rule, "AlbumType")) + " " +
                           (session_test::at(rule, "AlbumId").is_null() ? "-" : "album") + " " +
                           text_of(session_test::at(rule, "Permission"));
                }
            }
            out += "\n";
        }
        return out;
    }
};

TEST(UIAlbums, SharingFlagAndRules) {
    sharing_fixture f;
    std::string const peer1 = text_of(Data::User::PeerId::to_json(Data::User::PeerId(1)));
    std::string const group1 = text_of(Data::User::PeerGroupId::to_json(Data::User::PeerGroupId(1)));
    // An account without a permission table: "Shared" is null and no album has a "Rule".
    EXPECT_EQ(f.listing(R"({"AlbumIds":[)" + A(1) + "," + A(5) + R"(],"SharingFlag":true,"EntityId":)" +
                        peer1 + "}"),
              "1:null\n5:null\n");
    f.rules();
    // Sharing is passed down the tree: 3, 4 and 10 are shared through album 1, and 5 through the
    // policy of its type. Album 2 reads true although the rule stored on it is a denial. Albums 6,
    // 7 and 9 have no rule on themselves, an ancestor or their type.
    EXPECT_EQ(f.listing(R"({"SharingFlag":true})"),
              "1:true\n2:true\n3:true\n4:true\n5:true\n6:false\n7:false\n8:true\n9:false\n10:true\n");
    std::string const own = "peer" + peer1 + " null album 1";
    std::string const denied = "group" + group1 + " null album 2";
    // The nearest rule going up the tree decides. Albums 3 and 10 take peer 1's rule from album 1,
    // but 4 meets the denial on its parent 2 first. That denial is for the group and reaches peer
    // 1 as a member. Album 8 is null because its rule is for peer 2.
    EXPECT_EQ(f.listing(R"({"EntityId":)" + peer1 + "}"),
              "1:" + own + "\n2:" + denied + "\n3:" + own + "\n4:" + denied + "\n5:policy \"place\" - 1\n" +
                  "6:null\n7:null\n8:null\n9:null\n10:" + own + "\n");
    // Membership works in one direction: asked for the group, album 1 is null, since the rule of
    // its member p1 says nothing about the group.
    EXPECT_EQ(
        f.listing(R"({"EntityId":)" + group1 + R"(,"AlbumIds":[)" + A(1) + "," + A(4) + "," + A(5) + "]}"),
        "1:null\n4:" + denied + "\n5:policy \"place\" - 1\n");
    // Without an account nothing is read from the table.
    {
        // The rules are still in the library at this point; clearing the account id alone turns
        // "Shared" into null and takes "Rule" away.
        auto udb = Data::UserDB::get();
        dba::db_sqlite const user(*udb);
        dba::unique_transaction t(user);
        Data::User::Config(user).setValue("reg/user/AccountId", json::value());
        t.commit();
    }
    EXPECT_EQ(f.listing(R"({"AlbumIds":[)" + A(1) + R"(],"SharingFlag":true,"EntityId":)" + peer1 + "}"),
              "1:null\n");
}

// The albums of the copy tests:
//   1 event Trip (photo 1)   2 event A (photo 2, parent 1)   3 event B (photo 3, parent 1)
//   4 event A1 (photo 4, parent 2)   5 fixed C   6 place PL (photo 4)
char const* const copy_sql =
    "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
    " (1, NULL, 'event', 'Trip'), (2, 1, 'event', 'A'), (3, 1, 'event', 'B'), (4, 2, 'event', 'A1'),"
    " (5, NULL, 'fixed', 'C'), (6, NULL, 'place', 'PL');"
    "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
    " present) VALUES"
    " (1, 1, 'h1', 1, 1, '20200701T000000', '20200101T000000', 1),"
    " (2, 1, 'h2', 1, 1, '20200601T000000', '20200101T000000', 1),"
    " (3, 1, 'h3', 1, 1, '20190101T000000', '20200101T000000', 1),"
    " (4, 1, 'h4', 1, 1, '20190201T000000', '20200101T000000', 1);"
    "INSERT INTO album_images(albumid, imageid) VALUES (1, 1), (2, 2), (3, 3), (4, 4), (6, 4);";

// Live albums above `first` as "parent name/name:photos" (top level as "/name"), by name.
std::string new_albums(album_fixture& f, int first) {
    // Album `first` is included: with 5 and copy_sql, the albums C and PL show up beside the
    // created ones. Just the direct parent is named, so A1 below C/A reads "A/A1:4". Photos are
    // ordered in an inner query and joined by commas, as in "C/A:2,4". Sorting the finished text
    // puts top-level albums first and keeps the order independent of ids.
    return f.rows("SELECT COALESCE(p.album_name, '') || '/' || a.album_name || ':' ||"
                  " COALESCE((SELECT group_concat(imageid) FROM (SELECT imageid FROM album_images i"
                  " WHERE i.albumid = a.albumid ORDER BY imageid)), '')"
                  " FROM albums a LEFT JOIN albums p ON p.albumid = a.album_parentid"
                  " WHERE a._df IS NULL AND a.albumid >= " +
                  std::to_string(first) + " ORDER BY 1");
}

TEST(UIAlbums, AlbumsFromAnAlbum) {
    // Copying Trip into C puts Trip's own photo 1 into C itself, and its children A and B become
    // children of C. With just a "Type", A and B become top-level albums and photo 1 gets no
    // album, yet is not counted as not copied. Copying a whole type makes an album for Trip too.
    // "MaxDepth" 1 folds the photo of A1 into A, giving "C/A:2,4", and 0 means no limit.
    struct {
        std::string args;
        int code;
        std::string expect; // error text, or "<ImagesNotCopied>\n" + rows
        std::string check;  // rows read after the call
    } const cases[] = {
        {R"({"SourceAlbumId":)" + A(1) + R"(,"ParentId":)" + A(5) + "}", 0,
         "0\n/C:1\n/PL:4\nA/A1:4\nC/A:2\nC/B:3\n", "new"},
        {R"({"SourceAlbumId":)" + A(1) + R"(,"Type":"fixed"})", 0, "0\n/A:2\n/B:3\n/C:\n/PL:4\nA/A1:4\n",
         "new"},
        {R"({"SourceAlbumId":)" + A(1) + R"(,"ParentId":)" + A(5) + R"(,"MaxDepth":1})", 0,
         "0\n/C:1\n/PL:4\nC/A:2,4\nC/B:3\n", "new"},
        {R"({"SourceAlbumId":)" + A(1) + R"(,"ParentId":)" + A(5) + R"(,"MaxDepth":0})", 0,
         "0\n/C:1\n/PL:4\nA/A1:4\nC/A:2\nC/B:3\n", "new"},
        {R"({"SourceType":"event","ParentId":)" + A(5) + "}", 0,
         "0\n/C:\n/PL:4\nA/A1:4\nC/Trip:1\nTrip/A:2\nTrip/B:3\n", "new"},
        // Into a new place album: photo 4 lies in another place album and is declined.
        {R"({"SourceAlbumId":)" + A(1) + R"(,"Name":"Places","Type":"place","MovePolicy":2})", 0,
         "1\n/C:\n/PL:4\n/Places:1\nPlaces/A:2\nPlaces/B:3\n", "all"},
        {R"({"SourceAlbumId":)" + A(1) + R"(,"Name":"Places","Type":"place","MovePolicy":1})", 0,
         "1\n/C:\n/PL:4\n/Places:1\n/Trip:\nA/A1:4\nPlaces/A:2\nPlaces/B:3\nTrip/A:\n", "all"},
        // Without a destination the source's own photos find no album: a move leaves them in place.
        {R"({"SourceAlbumId":)" + A(1) + R"(,"Type":"fixed","MovePolicy":1})", 0,
         "0\n/A:2\n/B:3\n/C:\n/PL:4\n/Trip:1\nA/A1:\nA/A1:4\nTrip/A:\nTrip/B:\n", "all"},
        {R"({"SourceType":"event","Type":"event"})", 5, "source and destination may not be same type", ""},
        {R"({"SourceAlbumId":)" + A(1) + R"(,"ParentId":)" + A(1) + "}", 5,
         "source and destination may not be same type", ""},
        {R"({"SourceAlbumId":)" + A(99) + R"(,"Type":"fixed"})", 9, "album not found", ""},
        {R"({"SourceType":"Event","Type":"fixed"})", 9, "type not found", ""},
        {R"({"Type":"fixed"})", 5, "json::bad_get", ""},
        {R"({"SourceType":"event"})", 5, "album type not specified", ""},
        {R"({"SourceType":"event","Type":"nosuch"})", 9, "type not found", ""},
    };
    for (auto const& c : cases) {
        // A new library for each case, since the calls create albums and, with a "MovePolicy",
        // change the source as well. A place photo has one album, so photo 4 stays in PL and is
        // counted in "ImagesNotCopied"; no empty place album is made for A1.
        album_fixture f(false);
        f.exec(copy_sql);
        std::string const before = live_tree(f);
        auto const [code, text] = f.call("createAlbumsFromAlbum", c.args);
        ASSERT_EQ(code, c.code) << c.args << ": " << text;
        if (code != 0) {
            EXPECT_NE(text.find(c.expect), std::string::npos) << c.args << ": " << text;
            EXPECT_EQ(live_tree(f), before) << c.args;
            continue;
        }
        json::object const reply = json::decode_json(json::string(text)).get<json::object>();
        // "new" starts at album 5 and hides the four source events. "all" starts at 1, for the
        // moves, where what is left of the source is part of the expectation.
        std::string const got = text_of(session_test::at(reply, "ImagesNotCopied")) + "\n" +
                                new_albums(f, c.check == "new" ? 5 : 1);
        EXPECT_EQ(got, c.expect) << c.args;
        // The undo record is one member of the reply here, beside the count, and must be taken out
        // before it is replayed.
        f.undo(session_test::at(reply, "undo"));
        EXPECT_EQ(live_tree(f), before) << c.args << ": undo gives the tree back";
    }
}

TEST(UIAlbums, AlbumsFromAnAlbumConflict) {
    album_fixture f(false);
    f.exec(copy_sql);
    // Gives C a child B, which collides with the B that the copy of Trip wants to create there.
    f.exec("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES (7, 5, 'fixed', 'B')");
    std::string const before = live_tree(f);
    auto const [code, text] =
        f.call("createAlbumsFromAlbum",
               R"({"SourceAlbumId":)" + A(1) + R"(,"ParentId":)" + A(5) + R"(,"MovePolicy":2})");
    EXPECT_NE(code, 0) << text;
    EXPECT_NE(text.find("album exists"), std::string::npos) << text;
    EXPECT_EQ(live_tree(f), before) << "the removals and deletions before the creation went back too";
    // The same source and destination with the policy, on the unchanged tree: album 7 is reused
    // and receives photo 3. The expected list therefore has a single "C/B", not two.
    f.ok("createAlbumsFromAlbum",
         R"({"SourceAlbumId":)" + A(1) + R"(,"ParentId":)" + A(5) + R"(,"ConflictPolicy":1})");
    EXPECT_EQ(new_albums(f, 5), "/C:1\n/PL:4\nA/A1:4\nC/A:2\nC/B:3\n");
}

// "ConflictPolicy" means the same to every album writer: not above 0 (absent, null and values of another
// kind included) a namesake where the album goes is an error, above 0 it is reused. "newAlbum" reports
// its own conflict check (comm::data_error, code 13); "createAlbumsFromAlbum" the album creator's
// (std::runtime_error, code 6), after rolling back everything it did before.
TEST(UIAlbums, ConflictPolicyValues) {
    // The two extremes guard against a conversion to a narrower integer. Cut to 32 bits,
    // 9223372036854775807 would become -1 and be refused, and -9223372036854775807 would become 1
    // and allow reuse. The string "1" and the boolean true are not errors; they count as no
    // policy.
    struct {
        char const* policy; // the member as written, or "" for none
        int new_album;      // the code of "newAlbum"
        int from_album;     // the code of "createAlbumsFromAlbum"
    } const cases[] = {
        {"", 13, 6},
        {R"(,"ConflictPolicy":null)", 13, 6},
        {R"(,"ConflictPolicy":"1")", 13, 6},
        {R"(,"ConflictPolicy":true)", 13, 6},
        {R"(,"ConflictPolicy":-9223372036854775807)", 13, 6},
        {R"(,"ConflictPolicy":-1)", 13, 6},
        {R"(,"ConflictPolicy":0)", 13, 6},
        {R"(,"ConflictPolicy":1)", 0, 0},
        {R"(,"ConflictPolicy":2)", 0, 0},
        {R"(,"ConflictPolicy":9223372036854775807)", 0, 0},
    };
    for (auto const& c : cases) {
        // Album 7 "B" under the collection C (5) is the namesake of the source's B (3, photo 3).
        album_fixture f(false);
        // A new library for each policy value, because the second call creates albums when the
        // policy allows reuse.
        f.exec(copy_sql);
        f.exec("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES (7, 5, 'fixed', "
               "'B')");
        std::string const before = live_tree(f);

        // This call leaves the tree as it was in both outcomes: either it reports the conflict or
        // it answers with the existing album 7 and "Created" false. The second call below can
        // therefore start from the same tree and compare with the same `before`.
        auto const [new_code, new_text] =
            f.call("newAlbum", R"({"Name":"B","ParentId":)" + A(5) + c.policy + "}");
        EXPECT_EQ(new_code, c.new_album) << "newAlbum" << c.policy << ": " << new_text;
        if (c.new_album == 0)
            EXPECT_EQ(new_text, R"({"AlbumId":)" + A(7) + R"(,"Created":false})") << c.policy;
        else
            EXPECT_NE(new_text.find("album exists"), std::string::npos) << c.policy << ": " << new_text;
        EXPECT_EQ(live_tree(f), before) << "newAlbum" << c.policy << " wrote nothing";

        auto const [from_code, from_text] =
            f.call("createAlbumsFromAlbum",
                   R"({"SourceAlbumId":)" + A(1) + R"(,"ParentId":)" + A(5) + c.policy + "}");
        EXPECT_EQ(from_code, c.from_album) << "createAlbumsFromAlbum" << c.policy << ": " << from_text;
        if (c.from_album == 0) {
            // Reuse puts photo 3 into the existing B, while A and A1 are created beside it, so the
            // list looks like a copy into an empty collection.
            EXPECT_EQ(new_albums(f, 5), "/C:1\n/PL:4\nA/A1:4\nC/A:2\nC/B:3\n") << c.policy;
        } else {
            EXPECT_NE(from_text.find("album exists"), std::string::npos) << c.policy << ": " << from_text;
            EXPECT_EQ(live_tree(f), before) << "createAlbumsFromAlbum" << c.policy << " rolled back";
        }
    }
}

// Files of the folder tests: photo 1 trips/2010/paris, 2 trips/2010, 3 Trips/2010, 4 at the top, 5 an
// absolute path, 6 other/, 7 "tr%ps/", 8 "it's/"; album 1 is the fixed album C.
char const* const folder_sql =
    "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES (1, NULL, 'fixed', 'C');"
    "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
    " present) VALUES"
    " (1, 1, 'h1', 1, 1, '20200701T000000', '20200101T000000', 1),"
    " (2, 1, 'h2', 1, 1, '20200601T000000', '20200101T000000', 1),"
    " (3, 1, 'h3', 1, 1, '20190101T000000', '20200101T000000', 1),"
    " (4, 1, 'h4', 1, 1, '20190201T000000', '20200101T000000', 1),"
    " (5, 1, 'h5', 1, 1, '20190201T000000', '20200101T000000', 1),"
    " (6, 1, 'h6', 1, 1, '20190201T000000', '20200101T000000', 1),"
    " (7, 1, 'h7', 1, 1, '20190201T000000', '20200101T000000', 1),"
    " (8, 1, 'h8', 1, 1, '20190201T000000', '20200101T000000', 1);"
    "INSERT INTO image_files(file_path, imageid) VALUES ('trips/2010/paris/1.jpg', 1), ('trips/2010/2.jpg', "
    "2),"
    " ('Trips/2010/3.jpg', 3), ('top.jpg', 4), ('/abs/trips/5.jpg', 5), ('other/6.jpg', 6),"
    " ('tr%ps/7.jpg', 7), ('it''s/8.jpg', 8);";

TEST(UIAlbums, AlbumsFromFolders) {
    std::string const C = A(1);
    // Photo 4 at the top goes into the destination itself. Photo 5 with its absolute path gets no
    // album and is not counted as not copied. Folders that differ in case stay apart, and a folder
    // without direct photos still gets its album, as "C/trips:". With a prefix, what lies below
    // that folder goes straight into the destination; a slash at its end changes nothing, and
    // "MaxDepth" 1 folds paris into 2010.
    struct {
        std::string args;
        int code;
        std::string expect;
    } const cases[] = {
        {R"({"ParentId":)" + C + "}", 0,
         "0\n/C:4\n2010/paris:1\nC/Trips:\nC/it's:8\nC/other:6\nC/tr%ps:7\nC/trips:\nTrips/2010:3\ntrips/"
         "2010:2\n"},
        {R"({"ParentId":)" + C + R"(,"Prefix":"trips"})", 0, "0\n/C:\n2010/paris:1\nC/2010:2\n"},
        {R"({"ParentId":)" + C + R"(,"Prefix":"trips/","MaxDepth":1})", 0, "0\n/C:\nC/2010:1,2\n"},
        {R"({"ParentId":)" + C + R"(,"MaxDepth":1})", 0,
         "0\n/C:4\nC/Trips:3\nC/it's:8\nC/other:6\nC/tr%ps:7\nC/trips:1,2\n"},
        {R"({"ParentId":)" + C + R"(,"Prefix":"tr%ps"})", 0, "0\n/C:7\n"},
        {R"({"ParentId":)" + C + R"(,"Prefix":"it's"})", 0, "0\n/C:8\n"},
        {R"({"ParentId":)" + C + R"(,"Prefix":"trip_"})", 0, "0\n/C:\n"},
        {R"({"ParentId":)" + C + R"(,"Prefix":""})", 0,
         "0\n/C:4\n2010/paris:1\nC/Trips:\nC/it's:8\nC/other:6\nC/tr%ps:7\nC/trips:\nTrips/2010:3\ntrips/"
         "2010:2\n"},
        {R"({"Type":"fixed","Prefix":"trips"})", 0, "0\n/2010:2\n/C:\n2010/paris:1\n"},
        {R"({"Name":"New","Type":"event","Prefix":"other"})", 0, "0\n/C:\n/New:6\n"},
        {R"({"Type":"Fixed"})", 9, "invalid album type"},
        {R"({})", 5, "album type not specified"},
        {R"({"Type":"fixed","Prefix":5})", 5, "json::bad_get"},
        {R"({"ParentId":)" + A(9) + "}", 9, "album not found"},
        {R"({"Type":"keyword"})", 5, "cannot create sub album in non-hierarchy"},
    };
    // The odd prefixes show that the text is matched literally. As an SQL pattern "tr%ps" would
    // also pick up "trips", and "trip_" would match it as well; here the first finds photo 7 alone
    // and the second nothing. The quote in "it's" must come through as a plain character too.
    for (auto const& c : cases) {
        album_fixture f(false);
        f.exec(folder_sql);
        std::string const before = live_tree(f);
        auto const [code, text] = f.call("createAlbumsFromFilesystem", c.args);
        ASSERT_EQ(code, c.code) << c.args << ": " << text;
        if (code != 0) {
            EXPECT_NE(text.find(c.expect), std::string::npos) << c.args << ": " << text;
            EXPECT_EQ(live_tree(f), before) << c.args;
            continue;
        }
        json::object const reply = json::decode_json(json::string(text)).get<json::object>();
        // Listing from album 1 includes the destination C, whose own photos are part of the
        // result, for example "/C:8" for the prefix "it's".
        EXPECT_EQ(text_of(session_test::at(reply, "ImagesNotCopied")) + "\n" + new_albums(f, 1), c.expect)
            << c.args;
        f.undo(session_test::at(reply, "undo"));
        EXPECT_EQ(live_tree(f), before) << c.args << ": undo gives the tree back";
    }
}

// The album list of a generated library of 2,000 albums and 20,000 photos against a python3 oracle that
// computes it from a replica of the generated rows: the pre-order walk by folded names, the photo counts of
// present photos, the child counts.
TEST(UIAlbums, ListAgreesWithThePythonOracle) {
    album_fixture f(false);
    std::string const tool = std::string(VL_SOURCE_DIR) + "/tools/album_list_oracle.py";
    std::filesystem::path const script = f.folder.path() / "albums.sql";
    // The script writes the library as SQL into the test's folder. The same file is later given to
    // the check, so the service and the oracle start from identical rows. A failing script ends
    // the test here with its output.
    auto const [made, made_text] = session_test::run_program(
        {"/usr/bin/python3", tool, "generate", script.string(), "2000", "20000", "35"});
    ASSERT_EQ(made, 0) << made_text;
    {
        std::ifstream in(script);
        std::stringstream sql;
        sql << in.rdbuf();
        f.exec(sql.str());
    }
    json::value const reply =
        f.ok("albums", R"({"ImageCounts":true,"AlbumCounts":true,"Order":["hierarchy","name"]})");
    // A lower bound makes sure the comparison below covers a large list; agreement on a nearly
    // empty one would prove little.
    ASSERT_GT(reply.get<json::array>().size(), 1900u);
    std::filesystem::path const reply_file = f.folder.path() / "reply.json";
    {
        // The block closes the stream before the script is started. Otherwise the end of the reply
        // could still sit in the buffer and the oracle would read a truncated file.
        std::ofstream out(reply_file);
        out << text_of(reply);
    }
    auto const [status, out] =
        session_test::run_program({"/usr/bin/python3", tool, "check", script.string(), reply_file.string()});
    EXPECT_EQ(status, 0) << out;
    // The exit status alone does not say how much was compared. The count in the output has to
    // equal the length of the reply as parsed here.
    EXPECT_EQ(out, "equal " + std::to_string(reply.get<json::array>().size()) + "\n");
}

} // namespace
