// The peer library session called in process over a small library: which peers see which albums,
// photos, faces, people, pictures and file blocks, the arguments of each method, and the bounds on
// nested "multiQuery" calls and on open arrays. Album rules are written through the local interface's
// "albumsSetPermissions"; photos are drawn by PIL outside the library folder.

#include "Logic/LocalUI.hpp"
#include "Logic/PeerState.hpp"
#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "json/json_decoder.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace peer_library_test {

namespace fs = std::filesystem;
using Data::Lib::AlbumId;
using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;
using session_test::text_of;

// Typed ids as the peer session writes them.
std::string I(long long n) {
    return text_of(ImageId::to_json(ImageId(n)));
}
std::string A(long long n) {
    return text_of(AlbumId::to_json(AlbumId(n)));
}
std::string F(long long n) {
    return text_of(FaceId::to_json(FaceId(n)));
}
std::string P(long long n) {
    return text_of(PersonId::to_json(PersonId(n)));
}

std::string file_bytes(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The photos of the library, drawn once for the whole program: files outside every library folder.
struct photo_files {
    session_test::temp_folder folder;
    std::map<long long, fs::path> paths;
    std::map<long long, std::string> hashes;

    photo_files() {
        for (long long id = 1; id <= 8; ++id) {
            char const* kind = id == 7 ? "png" : "jpeg";
            fs::path const p = folder.path() / ("photo_" + std::to_string(id) + "." + kind);
            auto const [status, out] = session_test::run_program(
                {"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/photo_fixture.py", kind, p.string(),
                 id == 1 ? "400" : "64", id == 1 ? "300" : "48", std::to_string(id)});
            EXPECT_EQ(status, 0) << out;
            paths[id] = p;
            hashes[id] = Data::Lib::file_hash(boost::filesystem::path(p.string()));
        }
    }
};
photo_files const& photos() {
    static photo_files const files;
    return files;
}

// Albums (type, parent):
//   1 event Trip (unshared), below it 2 event Beach (peer 1) and 3 event beach (group 1);
//   4 fixed Same (peer 2), 5 fixed Same (group 2); 6 event HiddenOnly (peer 1, a hidden photo only);
//   7 keyword Gone (group 3, which is removed); 8 keyword Kw (peer 1).
// Photos: 1 in 2 and 8; 2 in 3 and 1; 3 hidden, in 6; 4 not present, in 2; 5 in no album; 6 in 1 only;
//   7 (PNG) in 4 and 5; 8 in 7.
// Peers: 1 p1 active in group 1; 2 p2 active in group 2; 3 p3 set aside, in group 1, with its own rule on
//   album 2; 4 p4 invited; 5 p5 removed; 6 p6 active, only in the removed group 3.
// Faces: 1 photo 1 person 1; 2 photo 2 no person; 3 photo 6 person 2; 4 photo 3 person 3; 5 photo 2
//   person 1; 6 photo 6 person 1 (the person's thumbnail face, on an unshared photo).
struct peer_library : library_session_fixture::library_session {
    std::optional<dba::undo_table::delete_handle> removed_group;

    explicit peer_library(bool sharing = true) : library_session(applog::log_level::trace) {
        library_session_fixture::start_event_threads();
        fs::create_directories(folder.path() / "thumbs");
        {
            auto udb = Data::UserDB::get();
            dba::db_sqlite const user(*udb);
            dba::unique_transaction t(user);
            Data::User::Config(user).setValue("reg/user/AccountId", json::value("me"));
            t.read_handle().exec(
                "INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'p1', 0), (2, 'p2', 0),"
                " (3, 'p3', 3), (4, 'p4', 1), (5, 'p5', 5), (6, 'p6', 0);"
                "INSERT INTO peer_groups(groupid, group_guid, group_name) VALUES (1, 'g-1', 'G'),"
                " (2, 'g-2', 'H'), (3, 'g-3', 'Gone');"
                "INSERT INTO peers_in_groups(groupid, peerid) VALUES (1, 1), (2, 2), (1, 3), (3, 6);");
            t.commit();
        }
        photo_files const& files = photos();
        std::string sql;
        for (long long id = 1; id <= 8; ++id) {
            fs::path const& p = files.paths.at(id);
            bool const big = id == 1;
            sql += "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
                   " add_date, serial_number, processed, hidden, present, caption) VALUES (" +
                   std::to_string(id) + ", " + std::to_string(fs::file_size(p)) + ", '" +
                   files.hashes.at(id) + "', " + (big ? "400, 300" : "64, 48") + ", '2020010" +
                   std::to_string(id) + "T000000', '20200101T000000', 1, 2, " + (id == 3 ? "1" : "0") + ", " +
                   (id == 4 ? "0" : "1") + ", 'photo " + std::to_string(id) +
                   "');"
                   "INSERT INTO image_files(file_path, imageid) VALUES ('" +
                   p.string() + "', " + std::to_string(id) + ");";
        }
        sql += "INSERT INTO albums(albumid, album_parentid, album_type, album_name, thumbid) VALUES"
               " (1, NULL, 'event', 'Trip', 2), (2, 1, 'event', 'Beach', 1), (3, 1, 'event', 'beach', 2),"
               " (4, NULL, 'fixed', 'Same', 7), (5, NULL, 'fixed', 'Same', 7),"
               " (6, NULL, 'event', 'HiddenOnly', 3), (7, NULL, 'keyword', 'Gone', 8),"
               " (8, NULL, 'keyword', 'Kw', 1);"
               "INSERT INTO album_images(albumid, imageid) VALUES (2, 1), (8, 1), (3, 2), (1, 2), (6, 3),"
               " (2, 4), (1, 6), (4, 7), (5, 7), (7, 8);"
               "INSERT INTO persons(personid, first_name, last_name) VALUES (1, 'Ann', 'Zed'),"
               " (2, 'bob', 'Young'), (3, 'Cy', 'Xu');"
               "INSERT INTO external_persons(externalid, personid, local_flag) VALUES ('x-b', 1, 0),"
               " ('x-a', 1, 0), ('y-a', 2, 0);"
               "INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h) VALUES"
               " (1, 1, 1, 40, 30, 20, 20), (2, 2, NULL, 30, 20, 16, 16), (3, 6, 2, 30, 20, 16, 16),"
               " (4, 3, 3, 30, 20, 16, 16), (5, 2, 1, 20, 20, 10, 10), (6, 6, 1, 30, 20, 16, 16);"
               "UPDATE persons SET thumbid = 6 WHERE personid = 1; UPDATE persons SET thumbid = 3 WHERE "
               "personid = 2;"
               "UPDATE persons SET thumbid = 4 WHERE personid = 3;";
        exec(sql);
        open_sessions();

        auto const rule = [&](long long album, std::string const& entity) {
            ok("albumsSetPermissions",
               R"({"AlbumId":)" + std::to_string(album * 16 + 3) + R"(,"Allow":[)" + entity + "]}");
        };
        auto const peer = [](long long n) {
            return text_of(Data::User::PeerId::to_json(Data::User::PeerId(n)));
        };
        auto const group = [](long long n) {
            return text_of(Data::User::PeerGroupId::to_json(Data::User::PeerGroupId(n)));
        };
        rule(2, peer(1));
        rule(3, group(1));
        rule(4, peer(2));
        rule(5, group(2));
        rule(6, peer(1));
        rule(7, group(3));
        rule(8, peer(1));
        rule(2, peer(3));
        {
            auto udb = Data::UserDB::get();
            dba::db_sqlite const user(*udb);
            dba::unique_transaction t(user);
            removed_group = Data::User::Groups(user).deleteRow(Data::User::PeerGroupId(3));
            t.commit();
        }
        set_sharing(sharing);
        log.clear();
    }
    ~peer_library() {
        sessions.clear();
        removed_group.reset();
    }

    void set_sharing(bool on) { set_account_value("/sharing/enable", json::value(on)); }
    void set_account_value(char const* suffix, json::value const& v) {
        dba::unique_transaction t(db);
        Data::Lib::Config(db).setAccountValue("me", suffix, v);
        t.commit();
    }

    Logic::PeerState& peer(long long n) {
        auto& s = sessions[n];
        if (!s) s = Logic::PeerState::create(Data::User::PeerId(n), {});
        return *s;
    }
    std::pair<int, std::string> peer_call(long long n, std::string const& method,
                                          std::string const& args = "{}") {
        return session_test::run(peer(n), method, args);
    }
    json::value peer_ok(long long n, std::string const& method, std::string const& args = "{}") {
        return session_test::ok(peer(n), method, args);
    }
    // The reply as the session made it, binaries kept; a failed call fails the test and gives null.
    json::value peer_raw(long long n, std::string const& method, std::string const& args = "{}") {
        try {
            return peer(n).dispatch_call(json::string(method), session_test::args_of(args), {}).to_value();
        } catch (comm::exception const& e) {
            ADD_FAILURE() << method << " " << args << ": " << e.what();
            return json::value();
        }
    }

    std::map<long long, boost::shared_ptr<Logic::PeerState>> sessions;
};

// The texts of the elements of an array reply, as a set.
std::set<std::string> elements(json::value const& v) {
    std::set<std::string> out;
    if (!v.is_type<json::array>()) return {"<not an array: " + text_of(v) + ">"};
    for (json::value const& e : v.get<json::array>())
        out.insert(text_of(e));
    return out;
}

// The member of an object reply, as text.
std::string member(json::value const& v, char const* key) {
    if (!v.is_type<json::object>()) return "<not an object>";
    auto const& o = v.get<json::object>();
    auto it = o.find(json::string(key));
    return it == o.end() ? "<none>" : text_of(it->second);
}

std::string content_of(json::value const& v) {
    auto const& o = v.get<json::object>();
    json::binary const& b = o.find(json::string("Content"))->second.get<json::binary>();
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

std::string binary_of(json::value const& v) {
    json::binary const& b = v.get<json::binary>();
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

constexpr int not_found_code = 9;

TEST(PeerLibrary, OnlyTheFourteenMethodsAnswer) {
    peer_library f;
    EXPECT_EQ(Logic::PeerState::method_table().size(), 14u);
    for (char const* name : {"version", "arrayOpen", "arrayClose", "arrayCompare", "arraySlice", "albumTypes",
                             "albums", "photos", "faces", "people", "getThumbnail", "getPhoto",
                             "getPhotoBlock", "multiQuery", "array.open", "get.photoBlock"})
        EXPECT_TRUE(f.peer(1).lookup_method(json::string(name), json::object())) << name;
    for (char const* name : {"albumsSetPermissions", "albums.setPermissions", "photosCounts", "getSystemInfo",
                             "queryBegin", "getPhotoThumbnail", "", "."}) {
        auto const [code, text] = f.peer_call(1, name);
        EXPECT_NE(code, 0) << name;
        EXPECT_NE(text.find("was not found"), std::string::npos) << name << ": " << text;
    }
    // Nothing was written by the refused calls.
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM album_perms_1"), "8\n");
}

// Which photos each peer sees, at every level of the plain list and through queries that name albums,
// branches and photos outside its grant: only present, not hidden photos in an album granted to the
// peer's account or to one of its live groups, and only for active peers.
TEST(PeerLibrary, VisiblePhotosPerPeer) {
    peer_library f;
    struct row {
        long long peer;
        std::string args;
        std::set<std::string> ids;
    } const rows[] = {
        {1, R"({"Query": [], "requestedDetails": 0})", {I(1), I(2)}},
        {2, R"({"Query": [], "requestedDetails": 0})", {I(7)}},
        {3, R"({"Query": [], "requestedDetails": 0})", {}},
        {4, R"({"Query": [], "requestedDetails": 0})", {}},
        {5, R"({"Query": [], "requestedDetails": 0})", {}},
        {6, R"({"Query": [], "requestedDetails": 0})", {}},
        {99, R"({"Query": [], "requestedDetails": 0})", {}},
        {1,
         R"({"Query": [{"imageids": [)" + I(1) + "," + I(3) + "," + I(4) + "," + I(5) + "," + I(6) +
             R"(]}], "requestedDetails": 0})",
         {I(1)}},
        {1, R"({"Query": [{"albumids": [)" + A(1) + R"(]}], "requestedDetails": 0})", {}},
        {1, R"({"Query": [{"branchids": [)" + A(1) + R"(]}], "requestedDetails": 0})", {I(1), I(2)}},
        {1, R"({"Query": [{"albumid": )" + A(6) + R"(}], "requestedDetails": 0})", {}},
        {1, R"({"Query": [{"albumid": )" + A(4) + R"(}], "requestedDetails": 0})", {}},
        {2, R"({"Query": [{"albumids": [)" + A(4) + "," + A(2) + R"(]}], "requestedDetails": 0})", {I(7)}},
        // Conditions peers may not use, or that would widen the list, change nothing.
        {1, R"({"Query": [{"hidden": true}], "requestedDetails": 0})", {}},
        {1, R"({"Query": [{"text": "photo"}], "requestedDetails": 0})", {I(1), I(2)}},
        {1, R"({"Query": [{"noalbum": "keyword"}], "requestedDetails": 0})", {I(2)}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE("peer " + std::to_string(r.peer) + " " + r.args);
        EXPECT_EQ(elements(f.peer_ok(r.peer, "photos", r.args)), r.ids);
    }
    // The full records carry the detail keys, typed ids and date order.
    json::value const full = f.peer_ok(1, "photos", R"({"Query": []})");
    ASSERT_TRUE(full.is_type<json::array>());
    ASSERT_EQ(full.get<json::array>().size(), 2u);
    json::value const first = full.get<json::array>()[0];
    EXPECT_EQ(member(first, "ImageId"), I(1));
    EXPECT_EQ(member(first, "FileHash"), "\"" + photos().hashes.at(1) + "\"");
    EXPECT_EQ(member(first, "RawWidth"), "400");
    EXPECT_EQ(member(first, "Width"), "400");
    EXPECT_EQ(member(first, "Hidden"), "<none>");
    json::value const one = f.peer_ok(1, "photos", R"({"Query": [], "requestedDetails": 1})");
    EXPECT_EQ(member(one.get<json::array>()[1], "Caption"), "\"photo 2\"");
    EXPECT_EQ(member(one.get<json::array>()[1], "FileHash"), "<none>");
    // The local interface keeps its integer ids.
    EXPECT_EQ(text_of(f.ok("photos", R"({"Query": [{"imageid": 21}], "requestedDetails": 0})")), "[21]");
}

// A peer that is not active, a library whose sharing is off, no rule table or a stored table name of
// another form: every library method answers [] or its not-found error, never what exists.
TEST(PeerLibrary, NothingForStrangers) {
    peer_library f;
    std::string const hash = photos().hashes.at(1);
    std::vector<std::pair<std::string, std::string>> const calls = {
        {"albums", "{}"},
        {"photos", R"({"Query": []})"},
        {"faces", R"({"IncludeUnknown": true})"},
        {"people", "{}"},
        {"getThumbnail", R"({"ImageId": )" + I(1) + "}"},
        {"getPhoto", R"({"ImageId": )" + I(1) + "}"},
        {"getPhotoBlock", R"({"FileHash": ")" + hash + R"(", "Offset": 0, "Size": 16})"},
    };
    for (long long p : {3LL, 4LL, 5LL, 99LL})
        for (auto const& [method, args] : calls) {
            SCOPED_TRACE("peer " + std::to_string(p) + " " + method);
            EXPECT_EQ(text_of(f.peer_ok(p, method, args)), "[]");
        }
    // Malformed arguments of an inactive peer change nothing: the library is not read.
    EXPECT_EQ(text_of(f.peer_ok(3, "getPhotoBlock", R"({"Offset": -1})")), "[]");

    auto const expect_hidden = [&](char const* why) {
        SCOPED_TRACE(why);
        for (auto const& [method, args] : calls) {
            auto const [code, text] = f.peer_call(1, method, args);
            if (method.rfind("get", 0) == 0) {
                EXPECT_EQ(code, not_found_code) << method;
                EXPECT_EQ(text, "image not found") << method;
            } else {
                EXPECT_EQ(code, 0) << method << ": " << text;
                EXPECT_EQ(text, "[]") << method;
            }
        }
    };
    f.set_sharing(false);
    expect_hidden("sharing off");
    f.set_sharing(true);
    EXPECT_EQ(elements(f.peer_ok(1, "photos", R"({"Query": [], "requestedDetails": 0})")).size(), 2u);

    f.set_account_value("/table/album_permissions", json::value("album_perms_1 OR 1"));
    f.log.clear();
    expect_hidden("a corrupt table name");
    EXPECT_NE(f.logged().find("invalid album permission table name"), std::string::npos);

    f.set_account_value("/table/album_permissions", json::value());
    expect_hidden("no table");

    // Without an account of our own nobody is served.
    f.set_account_value("/table/album_permissions", json::value("album_perms_1"));
    EXPECT_EQ(elements(f.peer_ok(1, "photos", R"({"Query": [], "requestedDetails": 0})")).size(), 2u);
    {
        auto udb = Data::UserDB::get();
        dba::db_sqlite const user(*udb);
        dba::unique_transaction t(user);
        Data::User::Config(user).setValue("reg/user/AccountId", json::value());
        t.commit();
    }
    EXPECT_EQ(text_of(f.peer_ok(1, "photos", R"({"Query": []})")), "[]");
}

TEST(PeerLibrary, ArgumentErrors) {
    peer_library f;
    struct row {
        char const* method;
        std::string args;
        std::string error; // a part of the error text
    } const rows[] = {
        {"photos", "{}", "json::bad_get"},
        {"photos", R"({"Query": {}})", "json::bad_get"},
        {"photos", R"({"Query": [], "requestedDetails": 3})", "invalid value for requestedDetails"},
        {"photos", R"({"Query": [], "requestedDetails": -1})", "invalid value for requestedDetails"},
        {"photos", R"({"Query": [], "albumMembership": 3})", "invalid value for albumMembership"},
        {"photos", R"({"Query": [{"albumids": ["x"]}]})", "invalid id"},
        {"faces", R"({"FaceIds": "x"})", "json::bad_get"},
        {"people", R"({"PersonIds": ["x"]})", "invalid id"},
        {"albums", R"({"ParentId": "x"})", "invalid id"},
        {"albums", R"({"Types": "event"})", "json::bad_get"},
        {"getThumbnail", R"({"ItemId": "~plain text"})", "invalid item"},
        {"getThumbnail", "{}", "invalid item"},
        {"getPhotoBlock", R"({"FileHash": "x", "Offset": 0, "Size": 0})", "invalid offset or size"},
        {"getPhotoBlock", R"({"FileHash": "x", "Offset": -1, "Size": 10})", "invalid offset or size"},
        {"getPhotoBlock", R"({"FileHash": "x", "Offset": "0", "Size": 10})", "json::bad_get"},
        {"getPhotoBlock", R"({"Offset": 0, "Size": 10})", "json::bad_get"},
        {"getPhoto", "{}", ""},
        {"multiQuery", R"({"queries": [{"method": "photos"}]})", "json::bad_get"},
        {"multiQuery", R"({"queries": [{"method": "nope", "args": {}}]})", "was not found"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.args);
        auto const [code, text] = f.peer_call(1, r.method, r.args);
        EXPECT_NE(code, 0) << text;
        EXPECT_NE(text.find(r.error), std::string::npos) << text;
        // The session answers the next call.
        EXPECT_EQ(elements(f.peer_ok(1, "photos", R"({"Query": [], "requestedDetails": 0})")).size(), 2u);
    }
    // A "requestedDetails" of another kind takes the default.
    EXPECT_EQ(
        member(f.peer_ok(1, "photos", R"({"Query": [], "requestedDetails": "0"})").get<json::array>()[0],
               "ImageId"),
        I(1));
}

// The album view: what is listed for each selection, its counts, its orders and its hierarchy.
TEST(PeerLibrary, Albums) {
    peer_library f;
    auto const listed = [&](long long peer, std::string const& args) {
        std::vector<std::string> out;
        json::value const v = f.peer_ok(peer, "albums", args);
        for (json::value const& e : v.get<json::array>())
            out.push_back(member(e, "AlbumId") + " " + member(e, "Name") + " p" + member(e, "ParentId") +
                          " i" + member(e, "ImageCount") + " c" + member(e, "ChildCount"));
        return out;
    };
    using list = std::vector<std::string>;
    std::string const a1 = A(1), a2 = A(2), a3 = A(3), a4 = A(4), a5 = A(5), a8 = A(8);
    struct row {
        long long peer;
        std::string args;
        list expected;
    } const rows[] = {
        // The unshared parent is listed for its shared children; the hidden-only album is not.
        {1, R"({"Types": ["event"], "ParentId": null, "ImageCounts": true})", {a1 + " \"Trip\" pnull i0 c2"}},
        {1,
         R"({"ParentId": )" + a1 + R"(, "ImageCounts": true, "AlbumCounts": true})",
         // The event order is by date; both have none, so by id.
         {a2 + " \"Beach\" p" + a1 + " i1 c0", a3 + " \"beach\" p" + a1 + " i1 c0"}},
        {1,
         R"({"AlbumIds": [)" + a8 + "," + a1 + R"(], "Order": ["-name"]})",
         {a1 + " \"Trip\" pnull i<none> c2", a8 + " \"Kw\" pnull i<none> c<none>"}},
        {1,
         R"({"AlbumIds": [)" + a1 + "," + a8 + R"(], "Order": ["name"]})",
         {a8 + " \"Kw\" pnull i<none> c<none>", a1 + " \"Trip\" pnull i<none> c2"}},
        {1,
         R"({"Types": ["event"], "Order": ["hierarchy"]})",
         {a1 + " \"Trip\" pnull i<none> c2", a2 + " \"Beach\" p" + a1 + " i<none> c<none>",
          a3 + " \"beach\" p" + a1 + " i<none> c<none>"}},
        {1, R"({"Types": ["keyword"]})", {a8 + " \"Kw\" pnull i<none> c<none>"}},
        {1,
         R"({"AlbumIds": [)" + a2 + "," + A(6) + "," + a4 + R"(], "Order": ["hierarchy"]})",
         {a2 + " \"Beach\" p" + a1 + " i<none> c<none>"}},
        {2,
         R"({"ImageCounts": true})",
         {a4 + " \"Same\" pnull i1 c<none>", a5 + " \"Same\" pnull i1 c<none>"}},
        {6, "{}", {}},
        {3, "{}", {}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE("peer " + std::to_string(r.peer) + " " + r.args);
        EXPECT_EQ(listed(r.peer, r.args), r.expected);
    }
    f.log.clear();
    EXPECT_EQ(listed(1, R"({"Order": ["size", "name"]})").size(), 4u);
    EXPECT_NE(f.logged().find("albums: invalid ordering 'size'"), std::string::npos);

    json::value const types = f.peer_ok(1, "albumTypes");
    ASSERT_EQ(types.get<json::array>().size(), 4u);
    EXPECT_EQ(member(types.get<json::array>()[0], "Type"), "\"event\"");
    EXPECT_EQ(member(types.get<json::array>()[0], "AlbumOrder"), R"(["hierarchy","date"])");
    EXPECT_EQ(member(types.get<json::array>()[2], "Hierarchy"), "false");
    EXPECT_EQ(text_of(f.peer_ok(3, "albumTypes")), text_of(types));

    // Children that come before their parent in row order have no place: an error reply, and the
    // session goes on.
    f.exec(
        "UPDATE albums SET album_parentid = 3 WHERE albumid = 2; UPDATE albums SET album_parentid = 2 WHERE "
        "albumid = 3;");
    auto const [code, text] = f.peer_call(1, "albums", R"({"Order": ["hierarchy"]})");
    EXPECT_NE(code, 0);
    EXPECT_NE(text.find("it != row_map.end()"), std::string::npos) << text;
    EXPECT_EQ(listed(2, "{}").size(), 2u);
}

// "photos" grouped by album: the tree of the listed albums in type, name and id order, album fields on
// the first record of each album (membership 1) or on all (membership 2), and a stored cycle.
TEST(PeerLibrary, PhotosByAlbum) {
    peer_library f;
    auto const grouped = [&](long long peer, std::string const& args) {
        std::vector<std::string> out;
        json::value const reply = f.peer_ok(peer, "photos", args);
        for (json::value const& e : reply.get<json::array>())
            out.push_back(member(e, "ImageId") + " " + member(e, "AlbumId") + " " +
                          member(e, "AlbumParentId") + " " + member(e, "AlbumName") + " " +
                          member(e, "AlbumPath"));
        return out;
    };
    using list = std::vector<std::string>;
    std::string const none = "<none> <none> <none>";
    EXPECT_EQ(grouped(1, R"({"Query": [{"branchids": [)" + A(1) + R"(]}], "albumMembership": 1})"),
              (list{I(1) + " " + A(2) + " " + A(1) + R"( "Beach" ["Trip","Beach"])",
                    I(2) + " " + A(3) + " " + A(1) + R"( "beach" ["Trip","beach"])"}));
    // A photo in two listed albums comes once under each; with 1 only the first of each album has the
    // album fields.
    f.exec("INSERT INTO album_images(albumid, imageid) VALUES (2, 2);");
    EXPECT_EQ(
        grouped(1, R"({"Query": [{"branchid": )" + A(1) + R"(}], "albumMembership": 1})"),
        (list{I(1) + " " + A(2) + " " + A(1) + R"( "Beach" ["Trip","Beach"])", I(2) + " " + A(2) + " " + none,
              I(2) + " " + A(3) + " " + A(1) + R"( "beach" ["Trip","beach"])"}));
    EXPECT_EQ(
        grouped(1, R"({"Query": [{"albumids": [)" + A(2) + "," + A(8) + R"(]}], "albumMembership": 2})"),
        (list{I(1) + " " + A(2) + R"( null "Beach" ["Beach"])",
              I(2) + " " + A(2) + R"( null "Beach" ["Beach"])", I(1) + " " + A(8) + R"( null "Kw" ["Kw"])"}));
    // Level 0 reads no membership.
    EXPECT_EQ(text_of(f.peer_ok(1, "photos",
                                R"({"Query": [{"albumid": )" + A(8) +
                                    R"(}], "requestedDetails": 0, "albumMembership": 2})")),
              "[" + I(1) + "]");
    // The sibling order is by byte: upper case first.
    EXPECT_EQ(
        grouped(2, R"({"Query": [{"albumids": [)" + A(5) + "," + A(4) + R"(]}], "albumMembership": 1})"),
        (list{I(7) + " " + A(4) + R"( null "Same" ["Same"])",
              I(7) + " " + A(5) + R"( null "Same" ["Same"])"}));

    // A stored parent cycle: the album that would close it stays a top entry, with one ERROR line.
    f.exec("UPDATE albums SET album_parentid = 2 WHERE albumid = 1;");
    f.log.clear();
    auto const cyclic = grouped(1, R"({"Query": [{"albumids": [)" + A(1) + "," + A(2) + "," + A(3) +
                                       R"(]}], "albumMembership": 1})");
    // Album 1 now lies below the shared album 2 and takes its rule: its two photos show too.
    EXPECT_EQ(cyclic.size(), 5u);
    EXPECT_NE(f.logged().find("is its own ancestor"), std::string::npos);
    // A membership row of a deleted album is skipped.
    f.exec("UPDATE albums SET album_parentid = NULL WHERE albumid = 1;");
    std::optional<dba::undo_table::delete_handle> gone;
    {
        dba::unique_transaction t(f.db);
        gone = Data::Lib::Albums(f.db).deleteRow(AlbumId(8));
        t.commit();
    }
    EXPECT_EQ(grouped(1, R"({"Query": [{"albumids": [)" + A(8) + R"(]}], "albumMembership": 1})"), list{});
}

TEST(PeerLibrary, FacesAndPeople) {
    peer_library f;
    auto const face_ids = [&](std::string const& args) {
        std::vector<std::string> out;
        json::value const reply = f.peer_ok(1, "faces", args);
        for (json::value const& e : reply.get<json::array>())
            out.push_back(member(e, "FaceId") + "/" + member(e, "PersonId"));
        return out;
    };
    using list = std::vector<std::string>;
    EXPECT_EQ(face_ids("{}"), (list{F(1) + "/" + P(1), F(5) + "/" + P(1)}));
    EXPECT_EQ(face_ids(R"({"IncludeUnknown": true})"),
              (list{F(1) + "/" + P(1), F(2) + "/null", F(5) + "/" + P(1)}));
    EXPECT_EQ(face_ids(R"({"FaceIds": [)" + F(3) + "," + F(4) + "," + F(5) + "]}"),
              (list{F(5) + "/" + P(1)}));
    EXPECT_EQ(face_ids(R"({"FaceIds": []})"), list{});
    EXPECT_EQ(face_ids(R"({"Query": [{"imageid": )" + I(6) + R"(}], "IncludeUnknown": true})"), list{});
    EXPECT_EQ(face_ids(R"({"Query": [{"imageid": )" + I(2) + R"(}], "IncludeUnknown": true})"),
              (list{F(2) + "/null", F(5) + "/" + P(1)}));
    EXPECT_EQ(text_of(f.peer_ok(2, "faces", R"({"IncludeUnknown": true})")), "[]");
    json::value const face = f.peer_ok(1, "faces", R"({"FaceIds": [)" + F(1) + "]}").get<json::array>()[0];
    EXPECT_EQ(member(face, "ImageId"), I(1));
    EXPECT_NE(member(face, "ImageTopLeft"), "<none>");

    // People: only person 1 has a face on a visible photo; its faces are on one photo each of 1 and 2.
    json::value const people = f.peer_ok(1, "people", R"({"requestedDetails": 2})");
    ASSERT_EQ(people.get<json::array>().size(), 1u);
    json::value const ann = people.get<json::array>()[0];
    EXPECT_EQ(member(ann, "PersonId"), P(1));
    EXPECT_EQ(member(ann, "FirstName"), "\"Ann\"");
    EXPECT_EQ(member(ann, "ExternalIds"), R"(["x-a","x-b"])");
    EXPECT_EQ(member(ann, "ImageCount"), "2");
    EXPECT_EQ(member(f.peer_ok(1, "people").get<json::array>()[0], "ImageCount"), "<none>");
    EXPECT_EQ(text_of(f.peer_ok(1, "people", R"({"PersonIds": [)" + P(2) + "," + P(3) + "]}")), "[]");
    EXPECT_EQ(text_of(f.peer_ok(2, "people")), "[]");

    // Orders, seen by a peer that may see every photo of persons 1 to 3.
    f.exec("INSERT INTO album_images(albumid, imageid) VALUES (2, 6);"
           "UPDATE images SET hidden = 0 WHERE imageid = 3; INSERT INTO album_images(albumid, imageid) "
           "VALUES (2, 3);");
    struct row {
        std::string args;
        std::string expected;
    } const orders[] = {
        {R"({"requestedDetails": 0, "Order": ["firstname"]})", "[" + P(1) + "," + P(2) + "," + P(3) + "]"},
        {R"({"requestedDetails": 0, "Order": ["-firstname"]})", "[" + P(3) + "," + P(2) + "," + P(1) + "]"},
        {R"({"requestedDetails": 0, "Order": ["lastname"]})", "[" + P(3) + "," + P(2) + "," + P(1) + "]"},
        {R"({"requestedDetails": 0, "Order": ["-lastname", "firstname"]})",
         "[" + P(1) + "," + P(2) + "," + P(3) + "]"},
    };
    for (auto const& r : orders)
        EXPECT_EQ(text_of(f.peer_ok(1, "people", r.args)), r.expected) << r.args;
    f.log.clear();
    EXPECT_EQ(f.peer_ok(1, "people", R"({"Order": ["count"]})").get<json::array>().size(), 3u);
    EXPECT_NE(f.logged().find("people: invalid ordering 'count'"), std::string::npos);
}

// File blocks reassemble the library's file; hashes of photos outside the grant are not found.
TEST(PeerLibrary, FileBlocks) {
    peer_library f;
    std::string const whole = file_bytes(photos().paths.at(1));
    std::string const hash = photos().hashes.at(1);
    for (long long size : {16384LL, 100000LL}) {
        std::string assembled;
        for (;;) {
            json::value const block = f.peer_raw(1, "getPhotoBlock",
                                                 R"({"FileHash": ")" + hash + R"(", "Offset": )" +
                                                     std::to_string(assembled.size()) + R"(, "Size": )" +
                                                     std::to_string(size) + "}");
            std::string const bytes = binary_of(block);
            EXPECT_LE(bytes.size(), 65536u);
            if (bytes.empty()) break;
            assembled += bytes;
        }
        EXPECT_EQ(assembled, whole) << size;
    }
    EXPECT_EQ(binary_of(f.peer_raw(1, "getPhotoBlock",
                                   R"({"FileHash": ")" + hash + R"(", "Offset": )" +
                                       std::to_string(whole.size() + 10) + R"(, "Size": 10})")),
              "");
    for (long long hidden : {3LL, 4LL, 5LL, 6LL, 7LL, 8LL}) {
        auto const [code, text] =
            f.peer_call(1, "getPhotoBlock",
                        R"({"FileHash": ")" + photos().hashes.at(hidden) + R"(", "Offset": 0, "Size": 10})");
        EXPECT_EQ(code, not_found_code) << hidden;
        EXPECT_EQ(text, "image not found") << hidden;
    }
    EXPECT_EQ(
        binary_of(f.peer_raw(2, "getPhotoBlock",
                             R"({"FileHash": ")" + photos().hashes.at(7) + R"(", "Offset": 0, "Size": 8})")),
        file_bytes(photos().paths.at(7)).substr(0, 8));
    // A file that has gone.
    f.exec("UPDATE image_files SET file_path = '/nonexistent/photo.jpg' WHERE imageid = 2;");
    auto const [code, text] = f.peer_call(
        1, "getPhotoBlock", R"({"FileHash": ")" + photos().hashes.at(2) + R"(", "Offset": 0, "Size": 10})");
    EXPECT_NE(code, 0);
    EXPECT_NE(text.find("file not found"), std::string::npos) << text;
}

// Each block request sees the peer as the user database holds it at that moment: a committed change
// of its state or groups between two blocks applies to the next one, a rolled-back one to none.
TEST(PeerLibrary, EachBlockSeesThePeerAsItIsNow) {
    peer_library f;
    std::string const args = R"({"FileHash": ")" + photos().hashes.at(1) + R"(", "Offset": 0, "Size": 8})";
    std::string const first = file_bytes(photos().paths.at(1)).substr(0, 8);
    auto const user_sql = [](std::string const& sql, bool commit) {
        auto udb = Data::UserDB::get();
        dba::db_sqlite const user(*udb);
        dba::unique_transaction t(user);
        t.read_handle().exec(sql);
        Data::User::Peers peers(user);
        user.table_modified(peers);
        if (commit) t.commit();
    };
    EXPECT_EQ(binary_of(f.peer_raw(1, "getPhotoBlock", args)), first);
    EXPECT_EQ(binary_of(f.peer_raw(1, "getPhotoBlock", args)), first);
    user_sql("UPDATE peers SET peer_state = 3 WHERE peerid = 1;", false);
    EXPECT_EQ(binary_of(f.peer_raw(1, "getPhotoBlock", args)), first) << "rolled back";
    user_sql("UPDATE peers SET peer_state = 3 WHERE peerid = 1;", true);
    EXPECT_EQ(text_of(f.peer_ok(1, "getPhotoBlock", args)), "[]");
    user_sql("UPDATE peers SET peer_state = 0 WHERE peerid = 1;", true);
    EXPECT_EQ(binary_of(f.peer_raw(1, "getPhotoBlock", args)), first);
    // Photo 2 reaches peer 1 through group 1 only.
    std::string const grouped =
        R"({"FileHash": ")" + photos().hashes.at(2) + R"(", "Offset": 0, "Size": 8})";
    EXPECT_EQ(binary_of(f.peer_raw(1, "getPhotoBlock", grouped)), file_bytes(photos().paths.at(2)).substr(0, 8));
    user_sql("DELETE FROM peers_in_groups WHERE peerid = 1;", true);
    auto const [code, text] = f.peer_call(1, "getPhotoBlock", grouped);
    EXPECT_EQ(code, not_found_code);
    EXPECT_EQ(text, "image not found");
}

// Thumbnails by hash, photo, album and person, and photos, for what the peer may and may not see.
TEST(PeerLibrary, Pictures) {
    peer_library f;
    struct row {
        std::string args;
        std::string error; // "" for a picture
    } const rows[] = {
        {R"({"FileHash": ")" + photos().hashes.at(1) + R"("})", ""},
        {R"({"FileHash": ")" + photos().hashes.at(6) + R"("})", "image not found"},
        {R"({"FileHash": ")" + photos().hashes.at(3) + R"("})", "image not found"},
        {R"({"FileHash": "nothing"})", "image not found"},
        {R"({"ImageId": )" + I(2) + "}", ""},
        {R"({"ItemId": )" + I(2) + "}", ""},
        {R"({"ItemId": null, "ImageId": )" + I(5) + "}", "image not found"},
        {R"({"ItemId": )" + I(4) + "}", "image not found"},
        {R"({"ItemId": )" + I(8) + "}", "image not found"},
        // The unshared album has shared children and its thumbnail photo is visible through one.
        {R"({"ItemId": )" + A(1) + "}", ""},
        {R"({"ItemId": )" + A(6) + "}", "album not found"},
        {R"({"ItemId": )" + A(4) + "}", "album not found"},
        {R"({"ItemId": )" + A(99) + "}", "album not found"},
        {R"({"ItemId": )" + P(1) + "}", ""},
        {R"({"ItemId": )" + P(2) + "}", "person not found"},
        {R"({"ItemId": )" + P(3) + "}", "person not found"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.args);
        auto const [code, text] = f.peer_call(1, "getThumbnail", r.args);
        if (r.error.empty()) {
            ASSERT_EQ(code, 0) << text;
            json::value const reply = f.peer_raw(1, "getThumbnail", r.args);
            EXPECT_EQ(member(reply, "Cache-Control"), "\"max-age=36000, public\"");
            EXPECT_EQ(member(reply, "Content-Type"), "\"image/jpeg\"");
            EXPECT_EQ(content_of(reply).substr(0, 2), "\xFF\xD8");
        } else {
            EXPECT_EQ(code, not_found_code) << text;
            EXPECT_EQ(text, r.error);
        }
    }
    // The album's thumbnail is its thumbnail photo's; the person's picture is cut from a face the peer may
    // see, not from the person's chosen face on an unshared photo.
    json::value const album = f.peer_raw(1, "getThumbnail", R"({"ItemId": )" + A(1) + "}");
    json::value const photo2 = f.peer_raw(1, "getThumbnail", R"({"ItemId": )" + I(2) + "}");
    EXPECT_EQ(content_of(album), content_of(photo2));
    json::value const person = f.peer_raw(1, "getThumbnail", R"({"ItemId": )" + P(1) + "}");
    {
        dba::shared_transaction t(f.db);
        json::object options;
        stdx::binary const visible = Data::Lib::ExtractedFaces(f.db).get_face(FaceId(1), options);
        EXPECT_EQ(content_of(person),
                  std::string(reinterpret_cast<char const*>(visible.data()), visible.size()));
    }

    // "getPhoto": the stored file as it is, labelled by its signature, or a rendering.
    json::value const original =
        f.peer_raw(2, "getPhoto", R"({"ImageId": )" + I(7) + R"(, "NoProcess": true})");
    EXPECT_EQ(content_of(original), file_bytes(photos().paths.at(7)));
    EXPECT_EQ(member(original, "Content-Type"), "\"image/png\"");
    EXPECT_EQ(member(original, "Cache-Control"), "\"max-age=36000, public\"");
    json::value const rendered =
        f.peer_raw(1, "getPhoto", R"({"ImageId": )" + I(1) + R"(, "MaxWidth": 100})");
    EXPECT_EQ(member(rendered, "Content-Type"), "\"image/jpeg\"");
    EXPECT_EQ(member(rendered, "Content-Length"), std::to_string(content_of(rendered).size()));
    EXPECT_EQ(content_of(rendered).substr(0, 2), "\xFF\xD8");
    f.log.clear();
    f.peer_ok(1, "getPhoto", R"({"ImageId": )" + I(1) + R"(, "MaxWidth": 90, "EmbedMetadata": true})");
    EXPECT_NE(f.logged().find("metadata is not embedded for a peer"), std::string::npos);
    EXPECT_NE(f.logged().find("getPhoto() reading"), std::string::npos);
    for (long long hidden : {3LL, 5LL, 6LL, 7LL}) {
        auto const [code, text] =
            f.peer_call(1, "getPhoto", R"({"ImageId": )" + I(hidden) + R"(, "NoProcess": true})");
        EXPECT_EQ(code, not_found_code) << hidden;
        EXPECT_EQ(text, "image not found") << hidden;
    }
}

// "multiQuery" answers each call in order; nesting is bounded; arrays are private, bounded, and an array
// method reached through a batch inside an array fails at once instead of waiting on its registry.
TEST(PeerLibrary, BatchesAndArrays) {
    peer_library f;
    json::value const both =
        f.peer_ok(1, "multiQuery",
                  R"({"queries": [{"method": "photos", "args": {"Query": [], "requestedDetails": 0}},)"
                  R"( {"method": "faces", "args": {"FaceIds": [)" +
                      F(1) + R"(]}}, {"method": "albumTypes", "args": {}}]})");
    ASSERT_EQ(both.get<json::array>().size(), 3u);
    EXPECT_EQ(elements(both.get<json::array>()[0]), (std::set<std::string>{I(1), I(2)}));
    EXPECT_EQ(both.get<json::array>()[1].get<json::array>().size(), 1u);

    auto const nested = [](int depth) {
        std::string q = R"({"method": "photos", "args": {"Query": [], "requestedDetails": 0}})";
        for (int i = 0; i < depth; ++i)
            q = R"({"method": "multiQuery", "args": {"queries": [)" + q + "]}}";
        return q.substr(q.find("\"args\": ") + 8, q.size() - q.find("\"args\": ") - 9);
    };
    int const bound = Logic::PeerState::max_query_depth;
    EXPECT_EQ(f.peer_call(1, "multiQuery", nested(bound)).first, 0);
    auto const [code, text] = f.peer_call(1, "multiQuery", nested(bound + 1));
    EXPECT_NE(code, 0);
    EXPECT_NE(text.find("multiQuery nested too deeply"), std::string::npos) << text;
    EXPECT_EQ(elements(f.peer_ok(1, "photos", R"({"Query": [], "requestedDetails": 0})")).size(), 2u);

    // An array of a batch holding an array method fails at once; the test's own time limit stands in for
    // the wait it would otherwise be.
    auto pending = std::async(std::launch::async, [&] {
        return f.peer_call(1, "arrayOpen",
                           R"({"method": "multiQuery", "args": {"queries": [{"method": "arrayOpen", "args":)"
                           R"( {"method": "photos", "args": {"Query": []}}}]}}})");
    });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto const refused = pending.get();
    EXPECT_NE(refused.first, 0);
    EXPECT_NE(refused.second.find("method 'arrayOpen' cannot run inside an array or live query"),
              std::string::npos)
        << refused.second;
    EXPECT_EQ(f.peer_call(1, "arrayCompare", R"({"method": "multiQuery", "args": {"queries": []}})").second,
              "array handle not found");

    // Arrays of one peer's session: paged under its permissions, bounded in number, private.
    json::value const opened =
        f.peer_ok(1, "arrayOpen", R"({"method": "photos", "args": {"Query": [], "requestedDetails": 0}})");
    EXPECT_EQ(member(opened, "length"), "2");
    std::string const handle = member(opened, "handle");
    EXPECT_EQ(text_of(f.peer_ok(1, "arraySlice", R"({"handle": )" + handle + R"(, "start": 1})")),
              "[" + I(2) + "]");
    EXPECT_NE(f.peer_call(2, "arraySlice", R"({"handle": )" + handle + "}").first, 0);
    EXPECT_EQ(member(f.peer_ok(3, "arrayOpen", R"({"method": "photos", "args": {"Query": []}})"), "length"),
              "0");
    for (std::size_t i = 1; i < Logic::PeerState::max_open_arrays; ++i)
        f.peer_ok(1, "arrayOpen", R"({"method": "people", "args": {}})");
    auto const [full_code, full_text] = f.peer_call(1, "arrayOpen", R"({"method": "people", "args": {}})");
    EXPECT_NE(full_code, 0);
    EXPECT_NE(full_text.find("too many open arrays"), std::string::npos) << full_text;
    // Replacing a kept array and closing one still work.
    EXPECT_EQ(
        f.peer_call(1, "arrayOpen", R"({"method": "people", "args": {}, "handle": )" + handle + "}").first,
        0);
    f.peer_ok(1, "arrayClose", R"({"handle": )" + handle + "}");
    // An interface method is not found through an array either, and stores nothing.
    EXPECT_NE(f.peer_call(1, "arrayOpen", R"({"method": "getSystemInfo", "args": {}})")
                  .second.find("was not found"),
              std::string::npos);
    EXPECT_EQ(f.peer_call(1, "arrayOpen", R"({"method": "people", "args": {}})").first, 0);
}

} // namespace peer_library_test
