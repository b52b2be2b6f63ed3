// The library database's schema: a new library's files checked against the expectation table and the
// golden schema texts of tools/library_schema, and the reference triggers' behaviour checked with the
// sqlite3 CLI on the closed files (the connection runs in exclusive locking mode, so other clients
// read the files only once it is closed).

#include "Data/LibSchema.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "Data/Lib_Config.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace {

// Both check.py and the golden directory are looked up below this path, so the tests need the
// tools directory at run time, not just at build time.
std::string const tools = std::string(VL_SOURCE_DIR) + "/tools/library_schema";

// The golden schema text of a file, or with VL_UPDATE_GOLDEN set its new golden text.
void expect_golden(std::string const& name, std::string const& file) {
    std::string const golden = tools + "/golden/" + name + ".schema";
    // One string is both written and compared, so an updated golden text and a later check agree
    // on the newline at the end.
    std::string const got = db_test::cli(file, ".schema") + "\n";
    // The presence of the variable is what counts: set to an empty value it still updates. The
    // unnamed stream is closed at the end of the statement, so the read below already sees the new
    // text.
    if (std::getenv("VL_UPDATE_GOLDEN")) std::ofstream(golden) << got;
    std::ifstream in(golden);
    // A golden file that cannot be opened reads as an empty text. As got has at least its newline,
    // the comparison then fails instead of passing unnoticed.
    std::string const want((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, want) << file << " differs from " << golden;
}

// JSON text of the rows of a statement on the library connection, every value a text or null.
std::string json_rows(dba::db_sqlite const& db, std::string const& sql,
                      std::function<std::string(std::vector<std::string> const&)> const& extra = {}) {
    // Rows become arrays inside one outer array: the rows (0, NULL) and (1, 'x') give [["0",
    // null], ["1", "x"]]. Texts are quoted as they are, without escaping, so the statement must
    // yield values free of double quotes and backslashes.
    dba::shared_transaction t(db, true);
    sqlite::stmt const s = t.read_handle().prepare(sql);
    std::string out = "[";
    while (sqlite::step(s)) {
        std::vector<std::string> row;
        // The length tells whether a row came before: out is just "[" until the first row is
        // begun.
        out += out.size() > 1 ? ", [" : "[";
        for (int i = 0; i < sqlite::column_count(s); ++i) {
            if (i) out += ", ";
            if (sqlite::column_is_null(s, i)) {
                out += "null";
                // A null gets an empty placeholder, so that positions in row stay equal to the
                // column numbers that extra relies on.
                row.emplace_back();
                continue;
            }
            std::string v;
            sqlite::column_text(v, s, i);
            row.push_back(v);
            out += "\"" + v + "\"";
        }
        // The text from extra becomes the last element of the row's array, so it must be valid
        // JSON by itself.
        if (extra) out += ", " + extra(row);
        out += "]";
    }
    return out + "]";
}

// What the open connection reports about its temporary tables, in the form that
// tools/library_schema/check.py reads.
std::string temporary_catalogue(dba::db_sqlite const& db, std::vector<std::string> const& tables) {
    auto const index_columns = [&](std::vector<std::string> const& row) {
        std::string list = "[";
        dba::shared_transaction t(db, true);
        sqlite::stmt const s = t.read_handle().prepare("PRAGMA temp.index_info('" + row[1] + "');");
        while (sqlite::step(s)) {
            std::string c;
            sqlite::column_text(c, s, 2);
            list += (list.size() > 1 ? ", \"" : "\"") + c + "\"";
        }
        return list + "]";
    };
    std::string info, indexes;
    for (auto const& table : tables) {
        info += (info.empty() ? "\"" : ", \"") + table +
                "\": " + json_rows(db, "PRAGMA temp.table_info('" + table + "');");
        indexes += (indexes.empty() ? "\"" : ", \"") + table +
                   "\": " + json_rows(db, "PRAGMA temp.index_list('" + table + "');", index_columns);
    }
    // Just the presence of temporary triggers is passed on: none gives an empty list, one or more
    // give the single entry "unexpected". Their real names do not reach check.py.
    std::string const triggers =
        json_rows(db, "SELECT name FROM temp.sqlite_temp_master WHERE type = 'trigger';");
    return "{\"table_info\": {" + info + "}, \"index_list\": {" + indexes +
           "}, \"triggers\": " + (triggers == "[]" ? triggers : "[\"unexpected\"]") + "}";
}

db_test::run_result check_schema(std::filesystem::path const& folder, std::vector<std::string> const& extra) {
    // The folder comes first and the options follow, as in check.py FOLDER --temporary FILE.
    std::vector<std::string> argv{"python3", tools + "/check.py", folder.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return db_test::run(argv, "", true);
}

TEST(LibSchema, NewLibraryMatchesTheExpectationTable) {
    lib_test::library lib;
    std::string const temp_file = (lib.dir.path() / "temporary.json").string();
    // Temporary tables exist only for the connection that made them, so they are described before
    // the close, and check.py gets the description as a file next to the closed databases.
    std::ofstream(temp_file) << temporary_catalogue(lib.db, {"transfers_current"});
    lib.close();
    auto const r = check_schema(lib.data, {"--temporary", temp_file});
    EXPECT_EQ(r.status, 0) << r.out;
    // The exact output is compared besides the status, so a remark printed by a run that ends with
    // 0 fails the test too.
    EXPECT_EQ(r.out, "schema as expected\n");
}

TEST(LibSchema, AlbumPermissionTablesMatchTheExpectationTable) {
    lib_test::library lib;
    // Two accounts give two tables, numbered in the order of the calls: "a" gets album_perms_1 and
    // "b/c" gets album_perms_2. The slash in the second name checks that it does not end up in the
    // schema.
    for (auto const* account : {"a", "b/c"}) {
        dba::unique_transaction t(lib.db);
        Data::Lib::Config(lib.db).ensureAlbumPermissionsTable(account);
        t.commit();
    }
    lib.close();
    // On this second opening the permission tables are already named in the configuration. What is
    // checked is therefore the schema after a reopen, in which the triggers have been made anew,
    // and not just the state right after creation.
    lib.reopen();
    lib.close();
    auto const r = check_schema(lib.data, {"--album-permissions", "album_perms_1", "album_perms_2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "schema as expected\n");
}

// The schema only grows: a change of a schema text is either intended (and the golden file updated
// with VL_UPDATE_GOLDEN=1) or a fault.
TEST(LibSchema, NewLibraryMatchesTheGoldenSchemaTexts) {
    lib_test::library lib;
    lib.close();
    // The name selects both the golden text and the database file, so another database of the
    // library needs an entry here and a golden text of that name.
    for (std::string const name : {"library", "faces", "templates", "images", "quiverly"})
        expect_golden(name, lib.file(name));
}

TEST(UserSchema, NewUserDatabaseMatchesTheExpectationTableAndGoldenText) {
    db_test::temp_dir dir;
    // The directories must be set before UserDB::create(), which takes no path. The thumbnails get
    // a folder of their own beside "user", the folder that check.py is given.
    Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir.path() / "user");
    Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, dir.path() / "thumbs");
    std::string const temp_file = (dir.path() / "temporary.json").string();
    Data::UserDB::create();
    std::ofstream(temp_file) << temporary_catalogue(*Data::UserDB::get(), {"peer_engines", "peer_libraries"});
    // The catalogue above needs the open connection, while check.py and the CLI below need it
    // closed because of the exclusive locking.
    Data::UserDB::close();
    auto const r = check_schema(dir.path() / "user", {"--user", "--temporary", temp_file});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "schema as expected\n");
    expect_golden("vellumo", (dir.path() / "user" / "vellumo.db").string());
}

} // namespace

namespace {

// The reference triggers as another client sees them: rows written with the CLI on the closed files.
struct closed_library : lib_test::library {
    closed_library() {
        close();
        // Rows come after those they refer to, because the triggers refuse a reference to a
        // missing row. Photo 1 is in albums 1 and 2 and is the thumbnail of album 1 and of the
        // group; photo 2 is in album 2 and is its thumbnail. Albums nest as 1 > 3 > 4, and each
        // photo has one face of person 1. With both photos in use, a delete that reaches too far
        // shows as well.
        sql("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
            "add_date) "
            "VALUES (1, 10, 'h1', 4, 3, '20200101T000000', '20200101T000000'), "
            "(2, 20, 'h2', 4, 3, '20200101T000000', '20200101T000000');"
            "INSERT INTO albums(albumid, album_name, thumbid) VALUES (1, 'a', 1), (2, 'b', 2);"
            "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (3, 1, 'child'), (4, 3, "
            "'grandchild');"
            "INSERT INTO album_images(albumid, imageid) VALUES (1, 1), (2, 1), (2, 2);"
            "INSERT INTO image_files(file_path, imageid) VALUES ('a.jpg', 1), ('b.jpg', 1), ('c.jpg', 2);"
            "INSERT INTO image_fragments(imageid, frag_num, frag_size, frag_hash, enc_hash) "
            "VALUES (1, 0, 5, 'f', 'e'), (2, 0, 5, 'f', 'e');"
            "INSERT INTO groups(groupid, group_name, thumbid) VALUES (1, 'g', 1);"
            "INSERT INTO transfers(transferid, transfer_imageid) VALUES (7, 1), (7, 2);"
            "INSERT INTO persons(personid) VALUES (1);"
            "INSERT INTO faces(faceid, imageid, personid) VALUES (1, 1, 1), (2, 2, 1);");
    }
    // With merge_errors the CLI's error messages are part of the returned text, which the test of
    // refused statements searches.
    std::string sql(std::string const& text, bool merge_errors = false) const {
        return cli("library", text, merge_errors);
    }
};

TEST(LibSchema, DeletingAPhotoRemovesWhatBelongsToIt) {
    closed_library lib;
    // What belongs to photo 2 must stay: its link 2:2, c.jpg, its fragment, face and transfer row.
    // Albums and groups outlive their thumbnail: album 1 and the group go to NULL and album 2
    // keeps 2. The ifnull calls are needed because a text joined with NULL is NULL, which
    // group_concat would leave out.
    EXPECT_EQ(
        lib.sql(
            "DELETE FROM images WHERE imageid = 1;"
            "SELECT (SELECT group_concat(albumid || ':' || imageid) FROM album_images),"
            " (SELECT group_concat(file_path) FROM image_files),"
            " (SELECT group_concat(imageid) FROM image_fragments),"
            " (SELECT group_concat(faceid) FROM faces),"
            " (SELECT group_concat(transfer_imageid) FROM transfers),"
            " (SELECT group_concat(t) FROM (SELECT albumid || '=' || ifnull(thumbid, 'NULL') t FROM albums"
            "  ORDER BY albumid)),"
            " (SELECT ifnull(thumbid, 'NULL') FROM groups);"),
        "2:2|c.jpg|2|2|2|1=NULL,2=2,3=NULL,4=NULL|NULL");
}

TEST(LibSchema, ReferencesToMissingRowsAreRefused) {
    closed_library lib;
    struct refused {
        char const* statement;
        char const* message;
    };
    // Each statement has one bad reference. The second names the existing photo 1, so that the
    // missing cluster 5 is the sole possible cause. The cases share one library, which works
    // because a refused statement leaves nothing behind.
    for (auto const& c : std::vector<refused>{
             {"INSERT INTO faces(faceid, imageid) VALUES (9, 99);",
              "insert on table \"faces\" violates foreign key constraint"},
             {"INSERT INTO faces(faceid, imageid, clusterid) VALUES (9, 1, 5);",
              "insert on table \"faces\" violates foreign key constraint"},
             {"UPDATE faces SET personid = 5 WHERE faceid = 1;",
              "update on table \"faces\" violates foreign key constraint"},
             {"INSERT INTO albums(album_name, album_parentid) VALUES ('x', 99);",
              "insert on table \"albums\" violates foreign key constraint"},
             {"INSERT INTO external_persons(externalid, personid) VALUES ('vl:x', 99);",
              "insert on table \"external_persons\" violates foreign key constraint"},
         }) {
        std::string const out = lib.sql(c.statement, true);
        EXPECT_NE(out.find(c.message), std::string::npos)
            << c.statement << "\nexpected " << c.message << "\ngot " << out;
    }
    // The fixture's two faces are still the only ones, and face 1 still has person 1 after the
    // refused update to 5.
    EXPECT_EQ(lib.sql("SELECT count(*) FROM faces; SELECT personid FROM faces WHERE faceid = 1;"), "2\n1");
}

TEST(LibSchema, ClusterFaceCountFollowsTheFaces) {
    closed_library lib;
    struct step {
        char const* statement;
        char const* counts;
    };
    lib.sql("INSERT INTO face_clusters(clusterid, face_count) VALUES (1, 0), (2, 0);");
    // The steps build on each other, so their order matters. Two faces enter cluster 1, face 5
    // moves to cluster 2, face 1 joins cluster 1 from no cluster, face 6 leaves, and face 5 is
    // deleted. The last step deletes photo 1, and face 1 goes with it: cluster 1 drops from 1 to 0
    // only if the cascaded delete is counted too.
    for (auto const& s : std::vector<step>{
             {"INSERT INTO faces(faceid, imageid, clusterid) VALUES (5, 1, 1), (6, 1, 1);", "1:2,2:0"},
             {"UPDATE faces SET clusterid = 2 WHERE faceid = 5;", "1:1,2:1"},
             {"UPDATE faces SET clusterid = 1 WHERE faceid = 1;", "1:2,2:1"},
             {"UPDATE faces SET clusterid = NULL WHERE faceid = 6;", "1:1,2:1"},
             {"DELETE FROM faces WHERE faceid = 5;", "1:1,2:0"},
             {"DELETE FROM images WHERE imageid = 1;", "1:0,2:0"},
         }) {
        EXPECT_EQ(lib.sql(std::string(s.statement) +
                          "SELECT group_concat(clusterid || ':' || face_count) FROM face_clusters;"),
                  s.counts)
            << s.statement;
    }
}

TEST(LibSchema, PurgingAPersonRemovesItsIdsAndClearsItsFaces) {
    closed_library lib;
    // Each table that can refer to a person gets a row for person 1 first, so the zeros are not
    // there from the start. The final 2 means that both faces still exist with their person and
    // suspect cleared. The id 'vl:a' goes too, although the engine's own deleteWhere refuses to
    // delete such a local id.
    EXPECT_EQ(lib.sql("INSERT INTO external_persons VALUES ('vl:a', 1, 1), ('fb:1', 1, NULL);"
                      "INSERT INTO groups(groupid, group_name) VALUES (2, 'h');"
                      "INSERT INTO person_groups VALUES (2, 1);"
                      "UPDATE faces SET suspectid = 1 WHERE faceid = 2;"
                      "INSERT INTO face_suspects VALUES (1, 1, 0.5);"
                      "INSERT INTO not_persons VALUES (2, 1);"
                      "DELETE FROM persons WHERE personid = 1;"
                      "SELECT (SELECT count(*) FROM external_persons), (SELECT count(*) FROM person_groups),"
                      " (SELECT count(*) FROM face_suspects), (SELECT count(*) FROM not_persons),"
                      " (SELECT count(*) FROM faces WHERE personid IS NULL AND suspectid IS NULL);"),
              "0|0|0|0|2");
}

TEST(LibSchema, PurgingAMailRemovesItsLinksAndKeepsTheFiles) {
    closed_library lib;
    // Deleting file f2 takes its link and its thumbnail along, leaving the link to f1. Deleting
    // the mail then removes that link but not the file, hence the last line f1|1. The insert gave
    // no file_state, so the 1 comes from the schema. The hash '"x"' has inner quotes because the
    // column holds JSON text.
    EXPECT_EQ(
        lib.cli(
            "quiverly",
            "INSERT INTO quiverly_emails(emailid, email_hash, header, date_received) "
            "VALUES (1, '\"x\"', '{}', '20200101T000000');"
            "INSERT INTO quiverly_files(file_hash, file_size) VALUES ('f1', 3), ('f2', 4);"
            "INSERT INTO quiverly_email_files(emailid, file_hash) VALUES (1, 'f1'), (1, 'f2');"
            "INSERT INTO quiverly_thumbs VALUES ('f2', x'00');"
            "DELETE FROM quiverly_files WHERE file_hash = 'f2';"
            "SELECT group_concat(file_hash) FROM quiverly_email_files;"
            "SELECT count(*) FROM quiverly_thumbs;"
            "DELETE FROM quiverly_emails;"
            "SELECT count(*) FROM quiverly_email_files; SELECT file_hash, file_state FROM quiverly_files;"),
        "f1\n0\n0\nf1|1");
}

} // namespace
