// Photo queries and the photo list methods on a small library written row by row: which photos each
// query object selects in each searched table, and what "photos", "isPhotoInSearch", "photosCounts",
// "photoSummary" and "photosByDate" answer on a local and on a remote session.

#include "Logic/LocalUI.hpp"
#include "Logic/RemoteUI.hpp"
#include "Logic/SearchPhotos.hpp"
#include "session_test_support.hpp"

#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "test_support.hpp"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <memory>
#include <sstream>

namespace {

using session_test::text_of;

// Photos 1 to 7 (6 is missing from the folder), five albums (11 and 14 below 10, 12 of type "event", 13
// empty), three persons (101 in group 200) and four faces, one without a person.
char const* const fixture_sql[] = {
    "INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
    "image_date_precision, image_date_orig, caption, present, processed, hidden, serial_number, add_date) "
    "VALUES "
    "(1, 10, 'h1', 40, 30, '20090101T100000', 6, NULL, 'Beach day', 1, 2, 0, 1, '20200101T000000'),"
    "(2, 20, 'h2', 40, 30, '20090615T120000', 3, NULL, NULL, 1, 0, 1, 2, '20200102T000000'),"
    "(3, 30, 'h3', 40, 30, '20100301T080000', 2, NULL, 'O''Brien''s party', 1, NULL, NULL, 3, "
    "'20200103T000000'),"
    "(4, 40, 'h4', 40, 30, '20100301T080000', 1, NULL, NULL, 1, 0, 0, 4, '20200104T000000'),"
    "(5, 50, 'h5', 40, 30, '20110101T000000', 0, NULL, NULL, 1, 0, 0, 5, '20200105T000000'),"
    "(6, 60, 'h6', 40, 30, '20120202T020202', 6, NULL, 'gone', 0, 0, 0, 6, '20200106T000000'),"
    "(7, 70, 'h7', 40, 30, '20120202T020202', 6, '20000101T000000', 'caf\xC3\xA9', 1, 0, 0, 7, "
    "'20200107T000000')",
    "INSERT INTO image_files (file_path, imageid) VALUES ('2009/beach.jpg', 1), "
    "('/elsewhere/beach-copy.jpg', 1),"
    "('2009/hidden.jpg', 2), ('2010/obrien.jpg', 3), ('/outside/only.jpg', 4), ('misc/undated.jpg', 5),"
    "('gone.jpg', 6), ('x/cafe.jpg', 7)",
    "INSERT INTO albums (albumid, album_parentid, album_type, album_name) VALUES (10, NULL, 'fixed', "
    "'Holidays'),"
    "(11, 10, 'fixed', 'Summer'), (12, NULL, 'event', 'Events'), (13, NULL, 'fixed', 'Empty'),"
    "(14, 10, 'fixed', 'Shared')",
    "INSERT INTO album_images (albumid, imageid, image_position) VALUES (10, 1, 1), (11, 2, 5), (11, 3, 2),"
    "(12, 3, NULL), (12, 4, NULL), (10, 7, 9), (14, 7, 3)",
    "INSERT INTO persons (personid, first_name, last_name) VALUES (100, 'Ann', 'Smith'), (101, 'Bob', "
    "'Jean-Luc'),"
    "(102, 'Zo\xC3\xAB', 'O''Neil')",
    "INSERT INTO groups (groupid, group_name) VALUES (200, 'Family')",
    "INSERT INTO person_groups (groupid, personid) VALUES (200, 101)",
    "INSERT INTO faces (faceid, imageid, personid) VALUES (1000, 1, 100), (1001, 3, 101), (1002, 4, NULL),"
    "(1003, 5, 102)",
};

// One library serves the whole suite. The tests read the rows above and do not change them; the
// one later addition is the permission tables of peer_rules, so the tests do not depend on their
// order.
class PhotoQuery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        comm::global_event_pool().pool().start_threads(1);
        folder_ = new session_test::temp_folder;
        library_folder() = folder_->path() / "Library";
        std::filesystem::create_directories(library_folder());
        auto lib = Data::LibDB::create(library_folder());
        // The rows are inserted as plain SQL, past the Albums class, so its cache has to be
        // invalidated before album branches are looked up.
        dba::unique_transaction t(*lib);
        for (char const* sql : fixture_sql)
            t.read_handle().exec(sql);
        t.commit();
        dba::shared_transaction read(*lib);
        Data::Lib::Albums albums(*lib);
        albums.get_cache()->invalidate();
    }
    static void TearDownTestSuite() {
        // The library lies inside the folder, so it is closed before the folder object goes.
        Data::LibDB::close();
        delete folder_;
        folder_ = nullptr;
    }
    static std::filesystem::path& library_folder() {
        // Made on first use, so it does not depend on the order in which static objects of
        // different files are set up.
        static std::filesystem::path p;
        return p;
    }

    // A pointer, so that the folder lasts from the suite's set-up to its tear-down and not until
    // the process ends.
    static session_test::temp_folder* folder_;
};

session_test::temp_folder* PhotoQuery::folder_ = nullptr;

json::array query_of(std::string const& text) {
    // Throws when the text is not JSON or not an array. rows_of and peer_rows call it inside their
    // try block, so that such a failure becomes an "error: " text too.
    return json::decode_json(json::string(text)).get<json::array>();
}

std::string join(std::vector<long long> const& v) {
    std::ostringstream s;
    // The comma goes before every id but the first, so an empty list gives an empty string, which
    // is how the tables below write "no rows".
    for (std::size_t i = 0; i < v.size(); ++i)
        s << (i ? "," : "") << v[i];
    return s.str();
}

// The ids of the rows of the searched table that the query keeps (image ids, or face ids in the face
// forms, one per row), sorted; or "error: " and the failure.
template <class T> std::string rows_of(std::string const& query) {
    auto lib = Data::LibDB::current();
    // The transaction covers building the search, running it and reading the rows.
    dba::shared_transaction t(*lib);
    T table(*lib);
    try {
        Logic::SearchPhotos<T, T> search(query_of(query), table);
        std::vector<long long> out;
        unsigned n;
        // is_base_of also holds for the class itself, so Faces and FacesImages both yield face ids
        // here. Photos and files yield image ids, and a photo with two files then appears twice.
        if constexpr (std::is_base_of_v<Data::Lib::Faces, T>) {
            n = dba::query(dba::select(table.faceid), search.condition);
            // The table object is its own cursor: the query returns the number of rows, set_row
            // picks one, ++ moves on, and the columns read from the current row.
            for (table.set_row(0); table.current_row() < n; ++table)
                out.push_back(table.faceid.get().value());
        } else {
            n = dba::query(dba::select(table.imageid), search.condition);
            for (table.set_row(0); table.current_row() < n; ++table)
                out.push_back(table.imageid.get().value());
        }
        // The query asks for no order, so the ids are sorted to make the comparison stable.
        std::sort(out.begin(), out.end());
        return join(out);
    } catch (std::exception const& e) {
        return std::string("error: ") + e.what();
    }
}

// The second member is the expected text as rows_of or peer_rows returns it. Besides photo ids it
// can hold face ids, "album:image" pairs or an error.
struct query_case {
    char const* query;
    char const* photos;
};

// Objects in the array are combined with "and", while of two keys in one object one decides. Album
// 10 and person 100 in one object give 1 and 7, the album's photos; as two objects they give 1,
// the one photo that meets both. An object with no known key limits nothing.
TEST_F(PhotoQuery, EvaluatorOverPhotos) {
    // A branch takes in the albums below it: 10 holds 1 and 7, 11 adds 2 and 3, and 14 holds 7
    // again, so the branch gives 1,2,3,7 with no repeats. Photos 5 and 6, the answer to -3, have
    // no row in album_images; the same number inside a list matches nothing. An empty list selects
    // no photo, not every photo.
    query_case const cases[] = {
        {"[]", "1,2,3,4,5,6,7"},
        {R"([{"albumid":{"a":10}}])", "1,7"},
        {R"([{"albumid":{"a":11}}])", "2,3"},
        {R"([{"branchid":{"a":10}}])", "1,2,3,7"},
        {R"([{"branchid":{"a":11}}])", "2,3"},
        {R"([{"branchid":{"a":13}}])", ""},
        {R"([{"branchids":[{"a":10},{"a":12}]}])", "1,2,3,4,7"},
        {R"([{"albumid":-3}])", "5,6"},
        {R"([{"branchid":-3}])", "5,6"},
        {R"([{"albumids":[-3]}])", ""},
        {R"([{"albumid":-4}])", "4"},
        {R"([{"albumid":-2}])", "1,2,3,4,5,6,7"},
        {R"([{"albumids":[]}])", ""},
        {R"([{"branchids":[]}])", ""},
        {R"([{"imageids":[]}])", ""},
        {R"([{"personids":[]}])", ""},
        {R"([{"groupids":[]}])", ""},
        {R"([{"albumid":{"a":10},"personid":{"p":100}}])", "1,7"},
        {R"([{"albumid":{"a":10}},{"personid":{"p":100}}])", "1"},
        {R"([{"albumid":{"p":101}}])", "3"},
        {R"([{"albumids":[{"p":100},{"p":101}]}])", "1,3"},
        {R"([{"branchids":[["p",102]]}])", "5"},
        {R"([{"imageid":{"i":4}}])", "4"},
        {R"([{"imageids":[{"i":2},"i5",["i",7]]}])", "2,5,7"},
        {R"([{"personids":[{"p":100},{"p":102}]}])", "1,5"},
        {R"([{"noalbum":"event"}])", "1,2,5,6,7"},
        {R"([{"noalbum":"it's"}])", "1,2,3,4,5,6,7"},
        {R"([{"noalbum":"\\' OR 1=1 --"}])", "1,2,3,4,5,6,7"},
        {R"([{"groupid":{"g":200}}])", "3"},
        {R"([{"groupids":[{"g":200}]}])", "3"},
        {R"([{"hidden":true}])", "2"},
        {R"([{"hidden":false}])", "1,3,4,5,6,7"},
        {R"([{"date":{"begin":"20100301T080000"}}])", "3,4,5,6,7"},
        {R"([{"date":{"end":"20100301T080000"}}])", "1,2"},
        {R"([{"date":{"begin":"20100301T080000.999"}}])", "3,4,5,6,7"},
        {R"([{"date":{"begin":"20100301T080000,5","end":"20120202T020202"}}])", "3,4,5"},
        {R"([{"date":{}}])", "1,2,3,4,5,6,7"},
        {R"([{"unknown":1}])", "1,2,3,4,5,6,7"},
        {R"([{"unknown":1},{"hidden":true}])", "2"},
    };
    // A person id under an album key selects the photos with that person's face. "hidden": false
    // keeps photo 3, whose mark is NULL. A date range includes its begin and excludes its end:
    // 20100301T080000 as begin keeps photos 3 and 4, as end drops them. A fraction of a second is
    // accepted and ignored, so ".999" still keeps both. Photo 6 counts here although it is not
    // present; the "photos" method leaves it out.
    for (auto const& c : cases)
        EXPECT_EQ(rows_of<Data::Lib::Images>(c.query), c.photos) << c.query;
}

// Every word must match, but each may match in a different place: "smith 2009" finds photo 1 by
// its person and its path, while photo 2, also under 2009, has no Smith. Words shorter than two
// bytes are dropped, and a text with no word left limits nothing. An accented letter takes two
// bytes in UTF-8.
TEST_F(PhotoQuery, FreeText) {
    query_case const cases[] = {
        {R"([{"text":"beach"}])", "1"},      // caption and file path
        {R"([{"text":"BEACH"}])", "1"},      // ASCII letters match in any case
        {R"([{"text":"Jean-Luc"}])", "3"},   // both parts, in the last name
        {R"([{"text":"family"}])", "3"},     // a group of the person on the photo
        {R"([{"text":"smith 2009"}])", "1"}, // a person and a path
        {R"([{"text":"O'Brien"}])", "3"},    // "O" is dropped
        {R"([{"text":"Holidays"}])", "1,7"}, // album name, direct members only
        {R"([{"text":"caf\u00e9"}])", "7"},  // the accent stays inside the word
        {R"([{"text":"\u00e9caf"}])", "7"},  // and goes at its start
        {R"([{"text":"Zo\u00eb"}])", "5"},
        {R"([{"text":"' -- ; a b"}])", "1,2,3,4,5,6,7"}, // no word of two bytes
        {R"([{"text":""}])", "1,2,3,4,5,6,7"},
        {R"([{"text":"%"}])", "1,2,3,4,5,6,7"},
        {R"([{"text":"xx_yy"}])", ""},            // "_" separates: neither word is anywhere
        {R"([{"text":"x_y"}])", "1,2,3,4,5,6,7"}, // and words of one byte are dropped
        {R"([{"text":"neverseen"}])", ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(rows_of<Data::Lib::Images>(c.query), c.photos) << c.query;
}

// Broken input must fail, not select too much or too little. The dates fail for a lone year, for
// month 13 and for a point with no digits after it. Negative numbers have a meaning under
// "albumid" but not under "imageid". The list with 163 fails although 163 is the tagged form of
// album 10 in the local session (10 * 16 + 3).
TEST_F(PhotoQuery, Failures) {
    query_case const cases[] = {
        {"[5]", "error: json: expected object, got integer"},
        {R"([{"hidden":"yes"}])", "error: json: expected boolean, got string"},
        {R"([{"albumids":5}])", "error: json: expected array, got integer"},
        {R"([{"date":[]}])", "error: json: expected object, got array"},
        {R"([{"date":{"begin":"2010"}}])", "error: invalid time '2010'"},
        {R"([{"date":{"begin":"20101301T000000"}}])", "error: invalid time '20101301T000000'"},
        {R"([{"date":{"end":"20100101T000000."}}])", "error: invalid time '20100101T000000.'"},
        {R"([{"imageid":-1}])", "error: invalid id"},
        {R"([{"albumids":[{"p":100},163]}])", "error: invalid id"},
        {R"([{"noalbum":"a\u0000b"}])", "error: query text holds a NUL byte"},
        {R"([{"text":"ab\u0000cd"}])", "error: query text holds a NUL byte"},
    };
    for (auto const& c : cases) {
        std::string const got = rows_of<Data::Lib::Images>(c.query);
        EXPECT_EQ(got.substr(0, 6), "error:") << c.query << " gave " << got;
        // Where the JSON layer reports the fault, it is enough that the query fails; the other
        // messages must match in full.
        if (std::string(c.photos).find("json:") == std::string::npos) {
            EXPECT_EQ(got, c.photos) << c.query;
        }
    }
}

TEST_F(PhotoQuery, UnrecognisedObjectIsLogged) {
    // The capture has to exist before the query runs, as the line is written while the query is
    // read.
    db_test::captured_log log;
    EXPECT_EQ(rows_of<Data::Lib::Images>(R"([{"unknown":1}])"), "1,2,3,4,5,6,7");
    EXPECT_EQ(log.sink->lines_with("UI: unrecognized query object from UI").size(), 1u);
}

// Ids 8 to 100000 name no photo and match nothing; the point is that a list of this length is
// still answered, and not with an error.
TEST_F(PhotoQuery, LongIdList) {
    std::string q = R"([{"imageids":[)";
    // The comma goes before every id but the first, since JSON allows none at the end of a list.
    for (int i = 1; i <= 100000; ++i)
        q += (i > 1 ? "," : "") + std::string("{\"i\":") + std::to_string(i) + "}";
    q += "]}]";
    EXPECT_EQ(rows_of<Data::Lib::Images>(q), "1,2,3,4,5,6,7");
}

// The same query has to work on whichever table is searched. For photo 1 that means two file rows,
// as it has two files, but one face. Hidden photo 2 has a file and no face, so "hidden": true
// leaves both face columns empty. Photo 3 with its NULL mark counts as not hidden in all three
// tables.
TEST_F(PhotoQuery, SearchedTables) {
    struct {
        char const* query;
        char const* files;       // image id per file row
        char const* faces;       // face ids
        char const* face_photos; // face ids, joined with the photo
    } const cases[] = {
        {"[]", "1,1,2,3,4,5,6,7", "1000,1001,1002,1003", "1000,1001,1002,1003"},
        {R"([{"personid":{"p":101}}])", "3", "1001", "1001"},
        {R"([{"imageid":{"i":1}}])", "1,1", "1000", "1000"},
        {R"([{"hidden":false}])", "1,1,3,4,5,6,7", "1000,1001,1002,1003", "1000,1001,1002,1003"},
        {R"([{"hidden":true}])", "2", "", ""},
        {R"([{"text":"beach"},{"date":{"begin":"20090101T100000"}}])", "1,1", "1000", "1000"},
        {R"([{"albumid":{"a":12}}])", "3,4", "1001,1002", "1001,1002"},
    };
    // The query is the same for all three, so a difference between the columns comes from the
    // searched table.
    for (auto const& c : cases) {
        EXPECT_EQ(rows_of<Data::Lib::ImagesFiles>(c.query), c.files) << c.query;
        EXPECT_EQ(rows_of<Data::Lib::Faces>(c.query), c.faces) << c.query;
        EXPECT_EQ(rows_of<Data::Lib::FacesImages>(c.query), c.face_photos) << c.query;
    }
}

// ----- the peer form ----------------------------------------------------------------------------------

// The rules of account "acct": for "peer-1", album 10 denied, albums 11 and 14 (below 10, rules of their
// own) allowed; for its group "grp-1", album 12 allowed; 13 has no rule and is denied. Account "open"
// allows the whole library to everyone.
struct peer_rules {
    std::string table;
    std::string open_table;

    // Changes to the rules need an undo record and a unique transaction, so both are set up first.
    // The table names come back from the library, and peer_rows needs them to open the rules
    // again.
    peer_rules() {
        auto lib = Data::LibDB::current();
        Data::undo_state state;
        Data::undo_state::record r(state);
        dba::unique_transaction t(*lib);
        table = Data::Lib::Config(*lib).ensureAlbumPermissionsTable("acct");
        open_table = Data::Lib::Config(*lib).ensureAlbumPermissionsTable("open");
        using Data::Lib::AlbumId;
        Data::Lib::AlbumsPermissions p(*lib, table);
        // The first set lists who is allowed and the second who is denied. The rule on album 10
        // would reach down to 11 and 14, which is why these get rules of their own.
        p.setPermissions(r, {}, {"peer-1"}, {}, AlbumId(10));
        p.setPermissions(r, {"peer-1"}, {}, {}, AlbumId(11));
        p.setPermissions(r, {"peer-1"}, {}, {}, AlbumId(14));
        p.setPermissions(r, {"grp-1"}, {}, {}, AlbumId(12));
        Data::Lib::AlbumsPermissions open(*lib, open_table);
        // A policy at the root applies where no album has a rule, so in this table no account has
        // to be named.
        open.setPolicy(r, Data::Lib::AlbumsPermissions::allow, Data::Lib::AlbumsPermissions::root_type{});
        t.commit();
    }
};

peer_rules const& rules() {
    // Built on the first call, so that the library is open by then, and once, so that later tests
    // find the same rules.
    static peer_rules r;
    return r;
}

// The rows a peer gets: image ids, face ids, or "album:image" of each membership row; sorted.
template <class T>
std::string peer_rows(std::string const& query, std::string const& user = "peer-1",
                      std::set<std::string> const& groups = {"grp-1"}, bool open = false) {
    // The first call of rules() opens a unique transaction, so the name is fetched before this
    // function opens its shared one.
    std::string const table_name = open ? rules().open_table : rules().table;
    auto lib = Data::LibDB::current();
    dba::shared_transaction t(*lib);
    T table(*lib);
    Data::Lib::AlbumsPermissions permissions(*lib, table_name);
    try {
        // The same search as in rows_of, with three more arguments: the rules, the account and its
        // groups. They choose the peer form, which adds what this account may see to the
        // conditions of the query.
        Logic::SearchPhotos<T, T> search(query_of(query), table, permissions, user, groups);
        std::vector<std::string> out;
        if constexpr (std::is_same_v<T, Data::Lib::FacesImages>) {
            unsigned const n = dba::query(dba::select(table.faceid), search.condition);
            for (table.set_row(0); table.current_row() < n; ++table)
                out.push_back(std::to_string(table.faceid.get().value()));
        } else if constexpr (std::is_same_v<T, Data::Lib::AlbumsImagesWithImages>) {
            // Both columns are read, because one photo can stand in several albums and the image
            // id alone would not tell the rows apart.
            unsigned const n = dba::query(dba::select(table.albumid, table.imageid), search.condition);
            for (table.set_row(0); table.current_row() < n; ++table)
                out.push_back(std::to_string(table.albumid.get().value()) + ":" +
                              std::to_string(table.imageid.get().value()));
        } else {
            unsigned const n = dba::query(dba::select(table.imageid), search.condition);
            for (table.set_row(0); table.current_row() < n; ++table)
                out.push_back(std::to_string(table.imageid.get().value()));
        }
        // The rows are sorted as text, not as numbers. With the ids used here both orders agree:
        // "10:7" comes before "12:4", and "12:4" before "14:7".
        std::sort(out.begin(), out.end());
        std::string joined;
        for (auto const& o : out)
            joined += (joined.empty() ? "" : ",") + o;
        return joined;
    } catch (std::exception const& e) {
        return std::string("error: ") + e.what();
    }
}

// Peer-1 may see albums 11, 12 and 14; of their photos only 4 and 7 are present and not hidden (2 is
// hidden, 3 has a NULL mark). Photo 7 is also in album 10, which the peer may not see.
TEST_F(PhotoQuery, PeerFormOverPhotos) {
    // A denied album selects nothing even if a photo in it is visible elsewhere: album 10 gives no
    // rows, though photo 7 can be seen through 14. The branch of 10 gives 7, since it still
    // reaches 14. Photo 5 is in no album and photo 6 is also missing from the folder, so no rule
    // can open them. Photo 1 is in the denied album alone.
    query_case const cases[] = {
        {"[]", "4,7"},
        {R"([{"hidden":true}])", ""},
        {R"([{"hidden":false}])", "4,7"},
        {R"([{"imageid":{"i":3}}])", ""},
        {R"([{"imageid":{"i":2}}])", ""},
        {R"([{"imageid":{"i":6}}])", ""},
        {R"([{"imageid":{"i":5}}])", ""},
        {R"([{"imageid":{"i":1}}])", ""},
        {R"([{"albumid":{"a":10}}])", ""},
        {R"([{"albumids":[{"a":10}]}])", ""},
        {R"([{"albumid":{"a":14}}])", "7"},
        {R"([{"albumids":[{"a":12},{"a":14}]}])", "4,7"},
        {R"([{"branchid":{"a":10}}])", "7"},
        {R"([{"branchids":[{"a":10}]}])", "7"},
        {R"([{"groupid":{"g":200}}])", "4,7"},
        {R"([{"groupids":[{"g":200}]}])", "4,7"},
        {R"([{"text":"beach"}])", "4,7"},
        {R"([{"groupid":{"g":200},"hidden":true}])", ""},
        {R"([{"text":"beach","imageid":{"i":4}}])", "4"},
        {R"([{"albumid":-2}])", "4,7"},
        {R"([{"albumid":-3}])", ""},
        {R"([{"albumid":-4}])", "4"},
        {R"([{"noalbum":"event"}])", "7"},
        {R"([{"personid":{"p":101}}])", ""},
        {R"([{"date":{"begin":"20110101T000000"}}])", "7"},
    };
    // The peer form does not know "text", "groupid" and "groupids". Such a key limits nothing, so
    // "beach" gives 4,7, but a known key in the same object still works: with "hidden": true the
    // answer is empty, with photo 4 it is 4. The NULL mark of photo 3 hides it from a peer,
    // whereas the local form treats it as not hidden.
    for (auto const& c : cases)
        EXPECT_EQ(peer_rows<Data::Lib::Images>(c.query), c.photos) << c.query;
}

// The last two arguments of peer_rows vary here: the groups decide whether album 12 counts, and
// the open table replaces the rules by one policy for everyone.
TEST_F(PhotoQuery, PeerFormOtherTablesAndViewers) {
    query_case const memberships[] = {
        // A membership row of an album the peer may not see passes with its visible photo.
        {"[]", "10:7,12:4,14:7"},
        {R"([{"albumid":{"a":14}}])", "14:7"},
        {R"([{"albumid":{"a":10}}])", ""},
        {R"([{"branchid":{"a":10}}])", "14:7"},
        {R"([{"personid":{"p":101}}])", ""},
    };
    // With no query the row 10:7 passes because photo 7 is visible through album 14. The branch of
    // 10 drops that row again, since the condition then falls on the album of the row itself and
    // 10 is denied.
    for (auto const& c : memberships)
        EXPECT_EQ(peer_rows<Data::Lib::AlbumsImagesWithImages>(c.query), c.photos) << c.query;
    // Of the two visible photos, 4 has a face and 7 has none, so a single face is left.
    query_case const faces[] = {
        {"[]", "1002"},
        {R"([{"albumid":{"a":12}}])", "1002"},
        {R"([{"hidden":true}])", ""},
    };
    for (auto const& c : faces)
        EXPECT_EQ(peer_rows<Data::Lib::FacesImages>(c.query), c.photos) << c.query;
    // Without the group, album 12 is hidden from the peer; another peer has no rule at all.
    EXPECT_EQ(peer_rows<Data::Lib::Images>("[]", "peer-1", {}), "7");
    // No rule means no access, and the special id -2, which gives this suite's local form every
    // photo, does not get round that.
    EXPECT_EQ(peer_rows<Data::Lib::Images>("[]", "peer-2", {}), "");
    EXPECT_EQ(peer_rows<Data::Lib::Images>(R"([{"albumid":-2}])", "peer-2", {}), "");
    // Everything shared: every present photo that is in an album and not hidden.
    EXPECT_EQ(peer_rows<Data::Lib::Images>("[]", "peer-2", {}, true), "1,4,7");
    EXPECT_EQ(peer_rows<Data::Lib::Images>(R"([{"hidden":false}])", "peer-2", {}, true), "1,4,7");
    // Album 11 is missing although it is shared: photo 2 is hidden and photo 3 has a NULL mark.
    // Photo 3 is also absent from album 12 for the same reason.
    EXPECT_EQ(peer_rows<Data::Lib::AlbumsImagesWithImages>("[]", "peer-2", {}, true), "10:1,10:7,12:4,14:7");
}

TEST_F(PhotoQuery, PeerFormLogsObjectsItDoesNotKnow) {
    db_test::captured_log log;
    // Each of the three objects is logged and then ignored. The empty "groupids" list therefore
    // limits nothing here, while in the local form it selects no photo at all.
    EXPECT_EQ(peer_rows<Data::Lib::Images>(R"([{"groupid":{"g":200}},{"text":"x"},{"groupids":[]}])"), "4,7");
    EXPECT_EQ(log.sink->lines_with("UI: unrecognized query object from UI").size(), 3u);
}

// ----- the interface methods -------------------------------------------------------------------------

boost::shared_ptr<Logic::LocalUI> local_session() {
    // The session class brings its own deleter, which has to be handed over together with the
    // pointer.
    return boost::shared_ptr<Logic::LocalUI>(new Logic::LocalUI, Logic::LocalUI::deleter());
}

// The code is 0 for a reply, and then the text is its JSON; for any other code the text is the
// error message.
struct call_case {
    char const* args;
    int code;
    char const* reply;
};

void check_calls(comm::state& session, char const* method, std::vector<call_case> const& cases) {
    // The checks do not stop the loop, so one wrong case does not hide those after it.
    for (auto const& c : cases) {
        auto const [code, text] = session_test::run(session, method, c.args);
        EXPECT_EQ(code, c.code) << method << " " << c.args << ": " << text;
        // The call layer reports an invalid argument with this wrapping.
        std::string const expected =
            c.code == 5 ? "logic error; probably an invalid argument (was: " + std::string(c.reply) + ")"
                        : c.reply;
        EXPECT_EQ(text, expected) << method << " " << c.args;
    }
}

// Tagged integers of the local session: id * 16 + 2 * code + 1 (photos code 2, albums code 1).
TEST_F(PhotoQuery, PhotosIdsAndOrders) {
    // By that rule the six present photos 1, 2, 3, 4, 5 and 7 are 21, 37, 53, 69, 85 and 117.
    // Photo 6 is not present and is left out even when the query asks for it by id.
    auto s = local_session();
    // The default order is by date, and photo 4 (69) comes before photo 3 (53) because its
    // precision is 1 and not 2. With "-hidden" the NULL of photo 3 sorts after the zeros. A limit
    // of zero or less means no limit. An album lists its highest position first: in album 10 photo
    // 7 stands at 9 and photo 1 at 1, giving [117,21], and "-album" turns that round. A number
    // given as a string is refused, not converted.
    check_calls(
        *s, "photos",
        {
            // Photos 3 and 4 share their date; the precision orders them.
            {R"({"requestedDetails":0})", 0, "[21,37,69,53,85,117]"},
            {R"({"requestedDetails":0,"Order":["-date","date_precision"]})", 0, "[117,85,69,53,37,21]"},
            {R"({"requestedDetails":0,"Order":"date"})", 0, "[21,37,69,53,85,117]"},
            {R"({"requestedDetails":0,"Order":[]})", 0, "[21,37,69,53,85,117]"},
            // NULL comes first; only photo 7 keeps an original date.
            {R"({"requestedDetails":0,"Order":["date_original","-date","-date_precision"]})", 0,
             "[85,53,69,37,21,117]"},
            {R"({"requestedDetails":0,"Order":["-hidden","date_added"]})", 0, "[37,21,69,85,117,53]"},
            {R"({"requestedDetails":0,"Limit":2})", 0, "[21,37]"},
            {R"({"requestedDetails":0,"Limit":0})", 0, "[21,37,69,53,85,117]"},
            {R"({"requestedDetails":0,"Limit":-5})", 0, "[21,37,69,53,85,117]"},
            {R"({"requestedDetails":0,"Query":[{"hidden":false}]})", 0, "[21,69,53,85,117]"},
            {R"({"requestedDetails":0,"Query":[{"imageid":{"i":6}}]})", 0, "[]"},
            {R"({"requestedDetails":0,"AlbumId":{"a":10}})", 0, "[117,21]"},
            {R"({"requestedDetails":0,"AlbumId":{"a":10},"Order":["-album"]})", 0, "[21,117]"},
            {R"({"requestedDetails":0,"AlbumId":{"a":11}})", 0, "[37,53]"},
            {R"({"requestedDetails":0,"AlbumId":"a13"})", 0, "[]"},
            {R"({"requestedDetails":3})", 5, "invalid value for requestedDetails"},
            {R"({"requestedDetails":-1})", 5, "invalid value for requestedDetails"},
            {R"({"requestedDetails":"2"})", 5, "json::bad_get: expected integer but found string"},
            {R"({"requestedDetails":0,"Limit":"2"})", 5, "json::bad_get: expected integer but found string"},
            {R"({"requestedDetails":0,"Order":[1]})", 5, "json::bad_get: expected string but found integer"},
            {R"({"requestedDetails":0,"Query":{}})", 5, "json::bad_get: expected array but found object"},
            {R"({"requestedDetails":0,"AlbumId":"x"})", 5, "invalid id"},
        });
}

// "-album" is a valid key in the test above, where "AlbumId" names the album whose positions
// count. Without one it is rejected like an unknown key. With no key left, photo 3 (53) comes
// before photo 4 (69), the reverse of the default order.
TEST_F(PhotoQuery, UnknownOrderKeysLeaveRowsUnsorted) {
    auto s = local_session();
    db_test::captured_log log;
    // Unsorted is the table's own order here: by row id.
    check_calls(*s, "photos",
                {{R"({"requestedDetails":0,"Order":["size","-album",""]})", 0, "[21,37,53,69,85,117]"}});
    // Each rejected key gets its own line, with the minus sign kept in the text.
    EXPECT_EQ(log.sink->lines_with("photos: invalid ordering 'size'").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("photos: invalid ordering '-album'").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("photos: invalid ordering ''").size(), 1u);
}

TEST_F(PhotoQuery, PhotoRecordsPathsAndAlbums) {
    auto s = local_session();
    // The library folder is new in each run, so the absolute paths in the expected text are put
    // together from it.
    std::string const root = library_folder().string();
    // Level 1 gives paths relative to the library folder and leaves out files elsewhere, so photo
    // 1 shows one of its two files. "Processed" turns 2 into true and NULL into false, while
    // "Hidden" passes NULL on as null. With "requestedDetails" 0 the reply is bare ids, and the
    // path and album options have no effect.
    check_calls(
        *s, "photos",
        {
            {R"({"requestedDetails":1,"Query":[{"imageid":{"i":3}}]})", 0,
             R"([{"DatePrecision":2,"Hidden":null,"ImageDate":"20100301T080000","ImageId":53,)"
             R"("OriginalImageDate":null,"Processed":false,"SN":3}])"},
            {R"({"requestedDetails":1,"Query":[{"imageid":{"i":1}}],"localPathLevel":1,"albumMembership":1})",
             0,
             R"([{"Albums":[163],"DatePrecision":6,"Hidden":false,"ImageDate":"20090101T100000","ImageId":21,)"
             R"("OriginalImageDate":null,"Paths":["2009/beach.jpg"],"Processed":true,"SN":1}])"},
            {R"({"requestedDetails":0,"Query":[{"imageid":{"i":1}}],"localPathLevel":1,"albumMembership":1})",
             0, "[21]"},
        });
    // Level 2: every column, and absolute paths.
    auto const [code, text] = session_test::run(
        *s, "photos", R"({"Query":[{"imageid":{"i":1}}],"localPathLevel":2,"albumMembership":"x"})");
    // Without "requestedDetails" the full record is returned. An "albumMembership" that is not a
    // number raises no error, and the record then has no "Albums" member.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text,
              R"([{"AddDate":"20200101T000000","Caption":"Beach day","DatePrecision":6,"FileHash":"h1",)"
              R"("FileSize":10,"Height":30,"Hidden":false,"ImageDate":"20090101T100000","ImageId":21,)"
              R"("Manipulations":[],"OriginalImageDate":null,"Paths":[")" +
                  root +
                  R"(/2009/beach.jpg","/elsewhere/beach-copy.jpg"],"Processed":true,"RawHeight":30,)"
                  R"("RawWidth":40,"SN":1,"Width":40}])");
    // A photo whose only file lies outside the library folder; memberships beyond the limit.
    check_calls(*s, "photos",
                {
                    {R"({"requestedDetails":1,"Query":[{"imageid":{"i":4}}],"localPathLevel":1})", 0,
                     R"([{"DatePrecision":1,"Hidden":false,"ImageDate":"20100301T080000","ImageId":69,)"
                     R"("OriginalImageDate":null,"Paths":[],"Processed":false,"SN":4}])"},
                });
    // The limit counts photos, not memberships: photo 3 must come back with both its albums, 11 as
    // 179 (11 * 16 + 3) and 12 as 195.
    auto const [code2, text2] = session_test::run(
        *s, "photos",
        R"({"requestedDetails":1,"Query":[{"imageid":{"i":3}}],"Limit":1,"albumMembership":1})");
    EXPECT_EQ(code2, 0);
    EXPECT_NE(text2.find(R"("Albums":[179,195])"), std::string::npos) << text2;
}

TEST_F(PhotoQuery, RemoteSessionGetsTypedIds) {
    auto parent = boost::make_shared<session_test::recording_parent>();
    auto s = Logic::RemoteUI::create(parent);
    // These two replies are kept for the checks at the end, which look for the local session's
    // integers in them: 21 for photo 1 and 163 for album 10.
    auto const [code, text] =
        session_test::run(*s, "photos", R"({"requestedDetails":0,"Query":[{"albumid":{"a":10}}]})");
    EXPECT_EQ(code, 0);
    auto const [code1, text1] = session_test::run(
        *s, "photos", R"({"requestedDetails":1,"Query":[{"imageid":{"i":1}}],"albumMembership":1})");
    EXPECT_EQ(code1, 0);
    // The same records as the local session's, with the ids in the run's typed form.
    auto const local = local_session();
    // The replies are taken as JSON values and not as text, so that the ids inside the records can
    // be replaced before the comparison.
    json::array const mine =
        local->dispatch_call(json::string("photos"), session_test::args_of(R"({"albumMembership":1})"), {})
            .to_value()
            .get<json::array>();
    json::array const theirs =
        s->dispatch_call(json::string("photos"), session_test::args_of(R"({"albumMembership":1})"), {})
            .to_value()
            .get<json::array>();
    // The loop below uses one index for both lists, so different lengths must stop the test here.
    ASSERT_EQ(mine.size(), theirs.size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
        // The expected record is the local one with its ids undone and written again: 21 becomes
        // (21 - 5) / 16 = 1 and 163 becomes (163 - 3) / 16 = 10, then to_json gives them the form
        // of this run. All other members must be equal as they stand.
        json::object expected = mine[i].get<json::object>();
        long long const tagged = session_test::at(expected, "ImageId").get<long long>();
        expected[json::string("ImageId")] =
            Data::Lib::ImageId::to_json(Data::Lib::ImageId((tagged - 5) / 16));
        json::array albums;
        for (json::value const& a : session_test::at(expected, "Albums").get<json::array>())
            albums.push_back(Data::Lib::AlbumId::to_json(Data::Lib::AlbumId((a.get<long long>() - 3) / 16)));
        expected[json::string("Albums")] = json::value(albums);
        EXPECT_EQ(text_of(theirs[i]), text_of(json::value(expected)));
    }
    // The run's id form is process-wide; whichever it is, the ids are not bare integers.
    EXPECT_EQ(text.find("21"), std::string::npos) << text;
    EXPECT_EQ(text1.find("\"ImageId\":21"), std::string::npos) << text1;
    EXPECT_EQ(text1.find("[163]"), std::string::npos) << text1;
}

TEST_F(PhotoQuery, IsPhotoInSearch) {
    // The method tests the query alone: photo 6 is not present and still gets true for an empty
    // query, though "photos" would not list it. An id without a photo gives false, not an error. A
    // missing or null "ImageId" fails as a wrong call with code 1, while an id of the wrong kind
    // reaches the method and fails with code 5.
    auto s = local_session();
    check_calls(*s, "isPhotoInSearch",
                {
                    {R"({"ImageId":{"i":1},"Query":[]})", 0, "true"},
                    {R"({"ImageId":{"i":6},"Query":[]})", 0, "true"},
                    {R"({"ImageId":{"i":99},"Query":[]})", 0, "false"},
                    {R"({"ImageId":{"i":2},"Query":[{"hidden":false}]})", 0, "false"},
                    {R"({"ImageId":{"i":3},"Query":[{"hidden":false}]})", 0, "true"},
                    {R"({"ImageId":{"i":1}})", 5, "json::bad_get: expected array but found null"},
                    {R"({"Query":[]})", 1, "method or args is missing or have incorrect type"},
                    {R"({"ImageId":null,"Query":[]})", 1, "method or args is missing or have incorrect type"},
                    {R"({"ImageId":{"a":1},"Query":[]})", 5, "invalid id"},
                });
}

TEST_F(PhotoQuery, Counts) {
    // An unknown item gives null in its place, so the reply lines up with the request. Files of
    // absent photos count too: 8 includes the one of photo 6. The photo with a NULL mark falls
    // under neither value of "Hidden", so 1 and 4 add up to 5 of the 6 present photos, and 1 and 6
    // to 7 of the 8 files.
    auto s = local_session();
    check_calls(
        *s, "photosCounts",
        {
            {R"({"Items":["present","files","faces"]})", 0, "[6,8,null]"},
            {R"({"Items":[]})", 0, "[]"},
            {R"({"Items":["present","files"],"Hidden":true})", 0, "[1,1]"},
            {R"({"Items":["present","files"],"Hidden":false})", 0, "[4,6]"},
            {R"({"Items":["present"],"Hidden":"no"})", 5, "json::bad_get: expected boolean but found string"},
            {R"({"Items":[1]})", 5, "json::bad_get: expected string but found integer"},
            {R"({})", 5, "json::bad_get: expected array but found null"},
        });
}

TEST_F(PhotoQuery, Summary) {
    // A query without photos has null dates and no "dates" or "distribution", whatever bins were
    // asked for. Zero "NumBins" leaves out "distribution" and zero "DateBins" leaves out "dates".
    // A photo with precision 0 counts as "withoutDate" but still has its place in the bins: photo
    // 5 stands under 2011, month 1, day 1. Five date levels give nothing below the day.
    auto s = local_session();
    check_calls(
        *s, "photoSummary",
        {
            {R"({"Query":[{"imageid":{"i":99}}],"NumBins":3,"DateBins":3})", 0,
             R"({"beginDate":null,"endDate":null,"photosWithDate":0,"photosWithoutDate":0,"total":0,)"
             R"("totalPhotos":0,"withDate":0,"withoutDate":0})"},
            {R"({"Query":null})", 5, "json::bad_get: expected array but found null"},
            {R"({"NumBins":100001})", 5, "invalid value for NumBins"},
            {R"({"NumBins":"3"})", 5, "json::bad_get: expected integer but found string"},
            {R"({"Query":[{"albumid":{"a":11}}],"NumBins":1,"DateBins":1})", 0,
             R"({"beginDate":"20090615T120000","dates":{"2009":{"total":1,"withDate":1,"withoutDate":0},)"
             R"("2010":{"total":1,"withDate":1,"withoutDate":0}},"distribution":[{"endDate":"20100301T080000",)"
             R"("total":2,"withDate":2,"withoutDate":0}],"endDate":"20100301T080000","photosWithDate":2,)"
             R"("photosWithoutDate":0,"total":2,"totalPhotos":2,"withDate":2,"withoutDate":0})"},
            // Two photos in the same second: every bin ends there, all photos in bin 0.
            {R"({"Query":[{"imageids":[{"i":3},{"i":4}]}],"NumBins":2,"DateBins":0})", 0,
             R"({"beginDate":"20100301T080000","distribution":[{"endDate":"20100301T080000","total":2,)"
             R"("withDate":2,"withoutDate":0},{"endDate":"20100301T080000","total":0,"withDate":0,)"
             R"("withoutDate":0}],"endDate":"20100301T080000","photosWithDate":2,"photosWithoutDate":0,)"
             R"("total":2,"totalPhotos":2,"withDate":2,"withoutDate":0})"},
            // The undated photo still places itself by its time; days under months.
            {R"({"Query":[{"imageids":[{"i":4},{"i":5}]}],"NumBins":0,"DateBins":5})", 0,
             R"({"beginDate":"20100301T080000","dates":{"2010":{"dates":{"3":{"dates":{"1":{"total":1,)"
             R"("withDate":1,"withoutDate":0}},"total":1,"withDate":1,"withoutDate":0}},"total":1,"withDate":1,)"
             R"("withoutDate":0},"2011":{"dates":{"1":{"dates":{"1":{"total":1,"withDate":0,"withoutDate":1}},)"
             R"("total":1,"withDate":0,"withoutDate":1}},"total":1,"withDate":0,"withoutDate":1}},)"
             R"("endDate":"20110101T000000","photosWithDate":1,"photosWithoutDate":1,"total":2,"totalPhotos":2,)"
             R"("withDate":1,"withoutDate":1})"},
        });
    // Without "Query": every present photo, hidden ones included.
    auto const [code, text] = session_test::run(*s, "photoSummary", "{}");
    EXPECT_EQ(code, 0);
    // Leaving "Query" out is allowed, unlike a null, which is refused above. Of the seven photos
    // only number 6 is missing from the total.
    EXPECT_NE(text.find(R"("total":6)"), std::string::npos) << text;
}

TEST_F(PhotoQuery, ByDate) {
    // "Reverse" 1 turns the years round but not the months within a year: 2012 comes first, yet
    // month 1 of 2009 stays before month 6. With 2 the order inside a year is turned, and 7 turns
    // both. A "Detail" of "x" acts like the default, the year, and 9 acts like 3.
    auto s = local_session();
    // An entry is as long as its photos' precision allows: with "Detail" 3, photo 4 gives [2010]
    // and photo 3 gives [2010,3], so the same year yields two entries. Photo 5, with precision 0,
    // is not shortened and gives [2011,1,1].
    check_calls(
        *s, "photosByDate",
        {
            {"{}", 0,
             R"([{"count":2,"ymd":[2009]},{"count":2,"ymd":[2010]},{"count":1,"ymd":[2011]},)"
             R"({"count":1,"ymd":[2012]}])"},
            {R"({"Detail":"x","Reverse":-1,"Query":[{"hidden":true}]})", 0, R"([{"count":1,"ymd":[2009]}])"},
            {R"({"Detail":2,"Reverse":1,"Query":[{"branchid":{"a":10}}]})", 0,
             R"([{"count":1,"ymd":[2012,2]},{"count":1,"ymd":[2010,3]},{"count":1,"ymd":[2009,1]},)"
             R"({"count":1,"ymd":[2009,6]}])"},
            // Photo 4 is dated to the year, photo 3 to the month.
            {R"({"Detail":3,"Reverse":0,"Query":[{"imageids":[{"i":3},{"i":4},{"i":5}]}]})", 0,
             R"([{"count":1,"ymd":[2010]},{"count":1,"ymd":[2010,3]},{"count":1,"ymd":[2011,1,1]}])"},
            {R"({"Detail":9,"Reverse":7,"Query":[{"imageids":[{"i":3},{"i":4},{"i":5}]}]})", 0,
             R"([{"count":1,"ymd":[2011,1,1]},{"count":1,"ymd":[2010,3]},{"count":1,"ymd":[2010]}])"},
            {R"({"Detail":3,"Reverse":1,"Query":[{"imageids":[{"i":3},{"i":4}]}]})", 0,
             R"([{"count":1,"ymd":[2010]},{"count":1,"ymd":[2010,3]}])"},
            {R"({"Detail":3,"Reverse":2,"Query":[{"imageids":[{"i":3},{"i":4}]}]})", 0,
             R"([{"count":1,"ymd":[2010,3]},{"count":1,"ymd":[2010]}])"},
            {R"({"Query":[{"imageid":{"i":99}}]})", 0, "[]"},
            {R"({"Query":null})", 5, "json::bad_get: expected array but found null"},
        });
}

// This is a suite of its own, without the fixture, so no library is opened for it. The other suite
// closes its library at the end, so the two can run in either order.
TEST(PhotoQueryNoLibrary, LibraryNotOpen) {
    auto s = local_session();
    for (char const* method : {"photos", "isPhotoInSearch", "photosCounts", "photoSummary", "photosByDate"}) {
        // One set of arguments fits all five methods, each ignoring what it does not use.
        // "ImageId" must be there, or "isPhotoInSearch" would fail with code 1 for its arguments
        // before the library matters.
        auto const [code, text] =
            session_test::run(*s, method, R"({"ImageId":{"i":1},"Query":[],"Items":[]})");
        EXPECT_EQ(code, 8) << method;
        EXPECT_EQ(text, "library not open") << method;
    }
}

} // namespace
