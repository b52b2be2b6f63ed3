// The people methods, called in process on a local and a remote session over a new library whose rows
// are written by raw SQL and read back through the library's connection. Name orders are checked against
// tools/people_order.py, a sort written apart from the engine.

#include "library_session_fixture.hpp"
#include "session_test_support.hpp"
#include "test_support.hpp"

#include "Data/Ids.hpp"

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace ui_people_test {

using session_test::at;
using session_test::text_of;

// Tagged integers of the local session: a person n is n * 16 + 9, a face n * 16 + 7, a group n * 16 + 11.
std::string P(long long n) {
    return std::to_string(n * 16 + 9);
}
std::string F(long long n) {
    return std::to_string(n * 16 + 7);
}
std::string G(long long n) {
    return std::to_string(n * 16 + 11);
}
long long person_of(json::value const& id) {
    return (id.get<long long>() - 9) / 16;
}

// The person numbers of a "people" reply, of ids or of person objects.
std::vector<long long> people_numbers(json::value const& reply) {
    std::vector<long long> out;
    for (json::value const& e : reply.get<json::array>())
        out.push_back(person_of(e.is_type<json::object>() ? at(e.get<json::object>(), "PersonId") : e));
    return out;
}

std::vector<long long> sorted_people_numbers(json::value const& reply) {
    std::vector<long long> out = people_numbers(reply);
    std::sort(out.begin(), out.end());
    return out;
}

json::object const* person_entry(json::value const& reply, long long n) {
    for (json::value const& e : reply.get<json::array>())
        if (person_of(at(e.get<json::object>(), "PersonId")) == n) return &e.get<json::object>();
    return nullptr;
}

// Photo 1 present, photo 2 not; persons 1-7 with names that test the case folding, person 7 without
// names; group 1 holds persons 2 and 3. Faces: person 1 has confirmed faces on both photos and manual
// ones on both (3 counted), persons 2 and 6 two confirmed each, faces 8 and 9 suggest person 1 (8 on the
// present photo).
struct people_library : library_session_fixture::library_session {
    people_library() {
        exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date,"
             " serial_number, processed, present) VALUES"
             " (1, 10, 'h1', 100, 80, '20200101T000000', '20200101T000000', 1, 2, 1),"
             " (2, 10, 'h2', 100, 80, '20200101T000000', '20200101T000000', 1, 2, 0);"
             "INSERT INTO persons(personid, first_name, last_name, thumb_auto, dirty_sem) VALUES"
             " (1, 'Ann', 'Zed', 1, 1), (2, 'bob', 'young', 1, 1), (3, 'Émile', 'alpha', 1, 1),"
             " (4, 'anna', 'Young', 1, 1), (5, 'zoe', 'Éclair', 1, 1), (6, 'Yan', 'éclair', 1, 1),"
             " (7, NULL, NULL, 1, 1);"
             "INSERT INTO groups(groupid, group_name) VALUES (1, 'g');"
             "INSERT INTO person_groups(groupid, personid) VALUES (1, 2), (1, 3);"
             "INSERT INTO external_persons(externalid, personid, local_flag) VALUES"
             " ('vl:aaa', 1, 1), ('vedezo:9', 1, 0), ('facebook:77', 1, 0), ('vl:bbb', 2, 1);"
             "INSERT INTO faces(faceid, imageid, personid, suspectid, dirty_sem) VALUES"
             " (1, 1, 1, NULL, 0), (2, 2, 1, NULL, 0), (3, 1, 1, NULL, NULL), (4, 2, 1, NULL, NULL),"
             " (5, 1, 2, NULL, 1), (10, 1, 2, NULL, 1), (6, 1, 6, NULL, 0), (11, 2, 6, NULL, 0),"
             " (8, 1, NULL, 1, 0), (9, 2, NULL, 1, 0);");
    }
};

// The persons' names as tools/people_order.py reads them.
char const* const people_names_json = R"([[1,"Ann","Zed"],[2,"bob","young"],[3,"Émile","alpha"],)"
                                      R"([4,"anna","Young"],[5,"zoe","Éclair"],[6,"Yan","éclair"],)"
                                      R"([7,null,null]])";

std::vector<long long> reference_order(std::string const& order_json) {
    db_test::run_result const r = db_test::run(
        {"python3", std::string(VL_SOURCE_DIR) + "/tools/people_order.py"},
        std::string(R"({"persons": )") + people_names_json + R"(, "order": )" + order_json + "}");
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<long long> out;
    json::value const ids = json::decode_json(json::string(r.out));
    for (json::value const& v : ids.get<json::array>())
        out.push_back(v.get<long long>());
    return out;
}

// Which persons are listed and which keys each carries, by the filters and "requestedDetails".
TEST(People, FiltersAndDetails) {
    people_library f;
    f.open_sessions();
    struct {
        char const* args;
        std::vector<long long> persons; // in the database's order when no order is given
        int details;                    // -1: ids only, else the keys of that level
    } const cases[] = {
        {"{}", {1, 2, 3, 4, 5, 6, 7}, 1},
        {R"({"requestedDetails": 0})", {1, 2, 3, 4, 5, 6, 7}, -1},
        {R"({"requestedDetails": -1})", {1, 2, 3, 4, 5, 6, 7}, 1},
        {R"({"requestedDetails": 7})", {1, 2, 3, 4, 5, 6, 7}, 3},
    };
    for (auto const& c : cases) {
        json::value const reply = f.ok("people", c.args);
        EXPECT_EQ(people_numbers(reply), c.persons) << c.args;
        for (json::value const& e : reply.get<json::array>()) {
            if (c.details < 0) {
                EXPECT_TRUE(e.is_type<long long>()) << c.args << ": " << text_of(e);
                continue;
            }
            json::object const& o = e.get<json::object>();
            for (char const* key : {"PersonId", "FirstName", "LastName", "SN", "Thumbnail", "ThumbnailId",
                                    "ThumbnailAuto", "ExternalIds", "FacebookID"})
                EXPECT_EQ(o.count(json::string(key)), 1u) << c.args << ": " << key;
            EXPECT_EQ(o.count(json::string("ConfirmedCount")), c.details > 1 ? 1u : 0u) << c.args;
            EXPECT_EQ(o.count(json::string("SuspectCount")), c.details > 2 ? 1u : 0u) << c.args;
        }
    }

    // "PersonIds" and "GroupIds" together list both.
    EXPECT_EQ(sorted_people_numbers(f.ok("people", R"({"requestedDetails": 0, "PersonIds": [)" + P(5) +
                                                       R"(], "GroupIds": [)" + G(1) + "]}")),
              (std::vector<long long>{2, 3, 5}));
    EXPECT_EQ(people_numbers(f.ok("people", R"({"requestedDetails": 0, "GroupIds": [)" + G(1) + "]}")),
              (std::vector<long long>{2, 3}));

    // "peopleCounts" counts persons only.
    EXPECT_EQ(text_of(f.ok("peopleCounts", R"({"Items": ["people", "faces"]})")), "[7,null]");
    EXPECT_NE(f.call("peopleCounts", R"({"Items": "people"})").first, 0);
}

// The person object: names, thumbnail keys, external ids in text order with the Facebook id, and the
// counts: confirmed faces on any photo, manual and suggested ones on present photos only.
TEST(People, PersonObjectAndCounts) {
    people_library f;
    f.exec("UPDATE persons SET thumbid = 1, thumb_auto = 0, serial_number = 4 WHERE personid = 1;"
           "UPDATE persons SET thumb_jpeg = X'FFD8' WHERE personid = 2;");
    f.open_sessions();
    json::value const reply = f.ok("people", R"({"requestedDetails": 3})");
    json::object const* ann = person_entry(reply, 1);
    ASSERT_TRUE(ann);
    struct {
        char const* key;
        std::string value;
    } const expected[] = {
        {"PersonId", P(1)},         {"FirstName", R"("Ann")"},
        {"LastName", R"("Zed")"},   {"SN", "4"},
        {"Thumbnail", "true"},      {"ThumbnailId", F(1)},
        {"ThumbnailAuto", "false"}, {"ExternalIds", R"(["facebook:77","vedezo:9","vl:aaa"])"},
        {"FacebookID", R"("77")"},  {"ConfirmedCount", "2"},
        {"ManualCount", "1"},       {"SuspectCount", "1"},
        {"PrimeSuspectCount", "1"}, {"SecondarySuspectCount", "0"},
    };
    EXPECT_EQ(ann->size(), std::size(expected)) << text_of(json::value(*ann));
    for (auto const& e : expected)
        EXPECT_EQ(text_of(at(*ann, e.key)), e.value) << e.key;
    json::object const* bob = person_entry(reply, 2);
    ASSERT_TRUE(bob);
    EXPECT_EQ(text_of(at(*bob, "Thumbnail")), "true");   // a stored image counts
    EXPECT_EQ(text_of(at(*bob, "ThumbnailId")), "null"); // a null column encodes as null
    EXPECT_EQ(text_of(at(*bob, "FacebookID")), "null");
    EXPECT_EQ(text_of(at(*bob, "ConfirmedCount")), "2");
    json::object const* nameless = person_entry(reply, 7);
    ASSERT_TRUE(nameless);
    EXPECT_EQ(text_of(at(*nameless, "FirstName")), "null");
    EXPECT_EQ(text_of(at(*nameless, "Thumbnail")), "false");
    EXPECT_EQ(text_of(at(*nameless, "ExternalIds")), "[]");
    EXPECT_EQ(text_of(at(*nameless, "ManualCount")), "0");

    // A person filter narrows the counted faces too, never the suggestions.
    json::value const one = f.ok("people", R"({"requestedDetails": 3, "PersonIds": [)" + P(1) + "]}");
    ASSERT_EQ(people_numbers(one), (std::vector<long long>{1}));
    EXPECT_EQ(text_of(at(*person_entry(one, 1), "ConfirmedCount")), "2");
    EXPECT_EQ(text_of(at(*person_entry(one, 1), "SuspectCount")), "1");
}

// The orders: name keys with ASCII-only case folding, as the reference sort computes them; "count" only
// as the first key, stable over the name order.
TEST(People, Orders) {
    people_library f;
    f.open_sessions();
    for (char const* order : {R"(["-lastname", "firstname"])", R"(["firstname"])", R"(["-firstname"])",
                              R"(["lastname", "-firstname"])"}) {
        EXPECT_EQ(
            people_numbers(f.ok("people", std::string(R"({"requestedDetails": 0, "Order": )") + order + "}")),
            reference_order(order))
            << order;
    }

    f.log.clear();
    EXPECT_EQ(people_numbers(f.ok("people", R"({"Order": ["firstname", "count"]})")),
              reference_order(R"(["firstname"])"));
    EXPECT_NE(f.logged().find("people: invalid ordering 'count'"), std::string::npos) << f.logged();

    // Totals: 1 has 3, 2 and 6 have 2 each, the others none; ties in last-name order.
    EXPECT_EQ(people_numbers(f.ok("people", R"({"Order": ["-count", "lastname"]})")),
              (std::vector<long long>{1, 2, 6, 7, 3, 4, 5}));
    EXPECT_EQ(people_numbers(f.ok("people", R"({"Order": ["count", "lastname"]})")),
              (std::vector<long long>{7, 3, 4, 5, 2, 6, 1}));
    // An ordering by count brings the counts at level 1, and none by itself at level 0.
    json::value const counted = f.ok("people", R"({"Order": ["count"]})");
    for (json::value const& e : counted.get<json::array>()) {
        EXPECT_EQ(e.get<json::object>().count(json::string("ManualCount")), 1u) << text_of(e);
        EXPECT_EQ(e.get<json::object>().count(json::string("SuspectCount")), 0u) << text_of(e);
    }
    EXPECT_EQ(people_numbers(f.ok("people", R"({"requestedDetails": 0, "Order": ["-count"]})")),
              (std::vector<long long>{1, 2, 3, 4, 5, 6, 7}));
}

// Ids in replies: the tagged integer on the local session and the typed json form on the remote one;
// a null id is null and an empty set an empty array. The remote session may read people, never write.
TEST(People, IdEncodingAndRemoteSession) {
    people_library f;
    f.open_sessions();
    Data::Lib::PersonId const id(3);
    EXPECT_EQ(text_of(f.local->encode_id(id)), P(3));
    EXPECT_EQ(f.remote->encode_id(id), Data::Lib::PersonId::to_json(id));
    EXPECT_FALSE(f.remote->encode_id(id).is_type<long long>()) << text_of(f.remote->encode_id(id));
    EXPECT_EQ(text_of(f.local->encode_id(boost::optional<Data::Lib::PersonId>())), "null");
    EXPECT_EQ(text_of(f.remote->encode_id(boost::optional<Data::Lib::PersonId>())), "null");
    EXPECT_EQ(text_of(json::value(f.local->encode_id_array(std::set<Data::Lib::PersonId>()))), "[]");
    EXPECT_EQ(text_of(json::value(f.remote->encode_id_array(std::set<Data::Lib::PersonId>()))), "[]");

    json::value const remote = session_test::ok(*f.remote, "people", R"({"PersonIds": [)" + P(3) + "]}");
    ASSERT_EQ(remote.get<json::array>().size(), 1u);
    EXPECT_EQ(at(remote.get<json::array>()[0].get<json::object>(), "PersonId"),
              Data::Lib::PersonId::to_json(id));
    EXPECT_EQ(text_of(session_test::ok(*f.remote, "peopleCounts", R"({"Items": ["people"]})")), "[7]");
    for (char const* method : {"newPerson", "addPerson", "editPerson", "setPersonThumbnail", "mergePersons",
                               "assignFaces", "assignPersonToFaces", "setNotPerson", "unsetNotPerson",
                               "newFace", "addPersonToPhoto", "editFace", "updateTagPosition"}) {
        auto const [code, text] = session_test::run(*f.remote, method, "{}");
        EXPECT_EQ(text, "method not found") << method << " (code " << code << ")";
    }
}

// Person creation: trimmed names, no name for spaces only, external ids checked and kept with their
// first owner, a local "vl:" id of 21 base32 characters.
TEST(People, NewPerson) {
    people_library f;
    f.open_sessions();
    json::value const id =
        f.ok("newPerson", R"({"FirstName": "  Ann ", "LastName": "   ",)"
                          R"( "ExternalIds": ["vedezo:9x", "bogus:1", "vedezo:", "facebook:77"],)"
                          R"( "FacebookID": "78"})");
    ASSERT_TRUE(id.is_type<long long>()) << text_of(id);
    long long const n = person_of(id);
    EXPECT_EQ(
        f.rows("SELECT first_name, last_name, thumb_auto FROM persons WHERE personid = " + std::to_string(n)),
        "Ann|-|0\n");
    std::string const ids =
        f.rows("SELECT externalid, coalesce(local_flag, '-') FROM external_persons WHERE personid = " +
               std::to_string(n) + " ORDER BY externalid");
    EXPECT_TRUE(std::regex_match(ids, std::regex("facebook:78\\|-\nvedezo:9x\\|-\nvl:[a-z2-7]{21}\\|1\n")))
        << ids;
    std::string const log = f.logged();
    for (char const* line :
         {"addPerson: invalid external id: bogus:1",
          "addPerson: invalid external id: vedezo:", "addPerson: failed to insert external id: facebook:77"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(f.rows("SELECT personid FROM external_persons WHERE externalid = 'facebook:77'"), "1\n");

    // "addPerson" is the same handler; a base64 text is a stored image.
    json::value const other = f.ok("addPerson", R"({"ThumbnailJPEG": "/9g="})");
    EXPECT_EQ(f.rows("SELECT hex(thumb_jpeg), coalesce(first_name, '-') FROM persons WHERE personid = " +
                     std::to_string(person_of(other))),
              "FFD8|-\n");
}

// "editPerson": names by key presence, external ids removed, added and the Facebook ids replaced, and
// the thumbnail choices.
TEST(People, EditPerson) {
    people_library f;
    f.exec("UPDATE persons SET thumbid = 1, thumb_auto = 0, serial_number = 2 WHERE personid = 1;");
    f.open_sessions();
    f.ok("editPerson", R"({"PersonId": )" + P(1) + R"(, "FirstName": null})");
    EXPECT_EQ(f.rows("SELECT coalesce(first_name, '-'), last_name FROM persons WHERE personid = 1"),
              "-|Zed\n");
    f.ok("editPerson", R"({"PersonId": )" + P(1) + R"(, "LastName": "  Zee  "})");
    EXPECT_EQ(f.rows("SELECT coalesce(first_name, '-'), last_name FROM persons WHERE personid = 1"),
              "-|Zee\n");

    f.ok("editPerson", R"({"PersonId": )" + P(1) +
                           R"(, "RemoveExternalIds": ["vedezo:9"],)"
                           R"( "AddExternalIds": ["vedezo:10", "other:1"], "FacebookID": "88"})");
    EXPECT_EQ(f.rows("SELECT externalid FROM external_persons WHERE personid = 1 ORDER BY externalid"),
              "facebook:88\nvedezo:10\nvl:aaa\n");
    EXPECT_NE(f.logged().find("editPerson: invalid external id: other:1"), std::string::npos);
    f.ok("editPerson", R"({"PersonId": )" + P(2) + R"(, "AddExternalIds": ["vedezo:10"]})");
    EXPECT_NE(f.logged().find("editPerson: failed to add external id"), std::string::npos);
    f.ok("editPerson", R"({"PersonId": )" + P(1) + R"(, "FacebookID": null})");
    EXPECT_EQ(f.rows("SELECT count(*) FROM external_persons WHERE externalid LIKE 'facebook:%'"), "0\n");

    // A face of another person is refused; null makes the choice automatic and picks a face at once.
    EXPECT_EQ(f.call("editPerson", R"({"PersonId": )" + P(1) + R"(, "ThumbnailId": )" + F(5) + "}").second,
              "face not found or not confirmed");
    f.exec("UPDATE persons SET thumbid = NULL WHERE personid = 2");
    f.ok("editPerson", R"({"PersonId": )" + P(2) + R"(, "ThumbnailId": null})");
    EXPECT_EQ(f.rows("SELECT thumb_auto, thumbid IN (5, 10) FROM persons WHERE personid = 2"), "1|1\n");
    EXPECT_EQ(f.call("editPerson", R"({"PersonId": )" + P(99) + "}").second, "person not found");
}

// "setPersonThumbnail": the earlier face comes back only when the user had chosen it; the current face
// keeps the serial number, another face raises it.
TEST(People, SetPersonThumbnail) {
    people_library f;
    f.exec("UPDATE persons SET thumbid = 1, thumb_auto = 0, serial_number = 2 WHERE personid = 1;"
           "UPDATE persons SET thumbid = 5, thumb_auto = 1, serial_number = 2 WHERE personid = 2;");
    f.open_sessions();
    EXPECT_EQ(
        f.call("setPersonThumbnail", R"({"PersonId": )" + P(1) + R"(, "ThumbnailId": )" + F(5) + "}").second,
        "face not found or not confirmed");
    EXPECT_EQ(
        text_of(f.ok("setPersonThumbnail", R"({"PersonId": )" + P(1) + R"(, "ThumbnailId": )" + F(1) + "}")),
        F(1));
    EXPECT_EQ(f.rows("SELECT thumbid, thumb_auto, serial_number FROM persons WHERE personid = 1"), "1|0|2\n");
    EXPECT_EQ(
        text_of(f.ok("setPersonThumbnail", R"({"PersonId": )" + P(1) + R"(, "ThumbnailId": )" + F(3) + "}")),
        F(1));
    EXPECT_EQ(f.rows("SELECT thumbid, thumb_auto, serial_number FROM persons WHERE personid = 1"), "3|0|3\n");
    // An automatic choice answers null.
    EXPECT_EQ(
        text_of(f.ok("setPersonThumbnail", R"({"PersonId": )" + P(2) + R"(, "ThumbnailId": )" + F(10) + "}")),
        "null");
    EXPECT_EQ(f.rows("SELECT thumbid, thumb_auto, serial_number FROM persons WHERE personid = 2"),
              "10|0|3\n");
    EXPECT_EQ(text_of(f.ok("setPersonThumbnail", R"({"PersonId": )" + P(2) + "}")), F(10));
    EXPECT_EQ(f.rows("SELECT thumb_auto FROM persons WHERE personid = 2"), "1\n");
}

// "mergePersons": argument checks before any database work, the merge through the data layer, and
// "unmergePersons" taking it back row for row.
TEST(People, MergePersons) {
    people_library f;
    f.exec("INSERT INTO external_persons(externalid, personid, local_flag) VALUES ('facebook:5', 6, 0);");
    f.open_sessions();
    // Thumbnails are chosen again both ways and restored ids come back unflagged (NULL for 0), so the
    // comparison leaves "thumbid" out and reads "local_flag" as 0 or 1.
    std::string const all =
        "SELECT 'p', personid, first_name, _df FROM persons UNION ALL "
        "SELECT 'f', faceid, personid, suspectid FROM faces UNION ALL "
        "SELECT 'e', externalid, personid, coalesce(local_flag, 0) FROM external_persons ORDER BY 1, 2";
    std::string const before = f.rows(all);
    struct {
        std::string args;
        std::string error;
    } const refused[] = {
        {R"({"PersonId": )" + P(1) + R"(, "SourceIds": [)" + P(2) + "," + P(2) + "]}",
         "duplicate ids in source array"},
        {R"({"PersonId": )" + P(1) + R"(, "SourceIds": []})", "no sources specified"},
        {R"({"PersonId": )" + P(1) + R"(, "SourceIds": [)" + P(1) + "]}",
         "target and source are same person"},
        {R"({"PersonId": )" + P(99) + R"(, "SourceIds": [)" + P(2) + "]}", "target person not found"},
    };
    for (auto const& c : refused) {
        std::string const text = f.call("mergePersons", c.args).second;
        EXPECT_NE(text.find(c.error), std::string::npos) << c.args << ": " << text;
        EXPECT_EQ(f.rows(all), before) << c.args;
    }
    EXPECT_NE(f.call("mergePersons", R"({"PersonId": )" + P(1) + "}").first, 0);

    json::value const record = f.ok("mergePersons", R"({"PersonId": )" + P(1) + R"(, "SourceIds": [)" + P(2) +
                                                        "," + P(6) + R"(], "SingleFacebookId": true})");
    EXPECT_EQ(f.rows("SELECT personid FROM persons WHERE _df IS NULL ORDER BY 1"), "1\n3\n4\n5\n7\n");
    EXPECT_EQ(f.rows("SELECT count(*) FROM faces WHERE personid IN (2, 6)"), "0\n");
    EXPECT_EQ(
        f.rows("SELECT count(*) FROM external_persons WHERE personid = 1 AND externalid LIKE 'facebook:%'"),
        "1\n");
    auto const [code, text] = f.call("unmergePersons", R"({"handle": )" + text_of(record) + "}");
    EXPECT_EQ(code, 0) << text;
    EXPECT_EQ(f.rows(all), before);
}

} // namespace ui_people_test
