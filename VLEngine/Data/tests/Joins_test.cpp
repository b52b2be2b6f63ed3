// The joins of photos with their thumbnails, of memberships with their persons and of albums with their
// memberships: which rows each yields, read back against the plain SQL of the same join on a library
// whose rows are written by raw SQL.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "Data/Lib_AlbumsImagesWithAlbums.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/Lib_ImagesWithThumbnails.hpp"
#include "Data/Lib_PersonsGroupsWithPersons.hpp"
#include "LibTestSupport.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace joins_test {

using Data::Lib::AlbumId;
using Data::Lib::GroupId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

// The rows of a raw statement as "a|b" pairs.
std::set<std::pair<long long, long long>> sql_pairs(dba::db_sqlite const& db, std::string const& sql) {
    dba::shared_transaction t(db);
    sqlite::stmt s = t.read_handle().prepare(sql);
    std::set<std::pair<long long, long long>> out;
    while (sqlite::step(s))
        out.emplace(sqlite::column_int64(s, 0), sqlite::column_int64(s, 1));
    return out;
}

struct Joins : ::testing::Test {
    lib_test::library lib;
    void SetUp() override {
        lib_test::exec(
            lib.db, "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
                    " add_date, serial_number) VALUES"
                    " (1, 1, 'a', 10, 10, '20200101T000000', '20200101T000000', 1),"
                    " (2, 1, 'b', 10, 10, '20200101T000000', '20200101T000000', 2),"
                    " (3, 1, 'c', 10, 10, '20200101T000000', '20200101T000000', 1);"
                    "INSERT INTO images.image_thumbnails(imageid, serial_number, image_thumbnail) VALUES"
                    " (1, 1, X'01'), (2, 1, X'02');");
    }
};

// A photo is in the join only while its thumbnail carries its serial number.
TEST_F(Joins, ImagesWithThumbnailsOfTheCurrentState) {
    auto const joined = [&] {
        dba::shared_transaction t(lib.db);
        Data::Lib::ImagesWithThumbnails j(lib.db);
        std::set<std::pair<long long, long long>> out;
        unsigned const n = dba::query(dba::select(j.imageid, j.serial_number, j.image_thumbnail));
        for (j.set_row(0); j.current_row() < n; ++j)
            out.emplace(j.imageid.get().value(),
                        j.image_thumbnail.get().size() == 1 ? j.serial_number.get() : 0);
        return out;
    };
    EXPECT_EQ(joined(), (std::set<std::pair<long long, long long>>{{1, 1}}));
    lib_test::exec(lib.db, "UPDATE images.image_thumbnails SET serial_number = 2 WHERE imageid = 2;"
                           "UPDATE main.images SET serial_number = 5 WHERE imageid = 1;");
    EXPECT_EQ(joined(), (std::set<std::pair<long long, long long>>{{2, 2}}));
    EXPECT_EQ(joined(), sql_pairs(lib.db, "SELECT i.imageid, i.serial_number FROM main.images i JOIN "
                                          "images.image_thumbnails t ON t.imageid = i.imageid AND "
                                          "t.serial_number = i.serial_number"));
}

// The table's column rules: the values a row needs and the key that never changes.
TEST_F(Joins, ImagesThumbnailsColumnRules) {
    dba::unique_transaction t(lib.db);
    Data::Lib::ImagesThumbnails th(lib.db);
    th.imageid.set(ImageId(3));
    th.serial_number.set(1);
    try {
        th.insert();
        ADD_FAILURE() << "an insert without the thumbnail";
    } catch (std::exception const& e) {
        EXPECT_NE(std::string(e.what()).find("no value assigned to NOT NULL column '"), std::string::npos)
            << e.what();
    }
    th.clearValues();
    th.imageid.set(ImageId(3));
    th.serial_number.set(1);
    th.image_thumbnail.set(stdx::binary("x", 1));
    th.insert();
    EXPECT_EQ(
        lib_test::scalar(lib.db, "SELECT version IS NULL FROM images.image_thumbnails WHERE imageid = 3"), 1);
    th.clearValues();
    th.imageid.set(ImageId(4));
    try {
        th.updateWhere(th.serial_number == 1);
        ADD_FAILURE() << "an update of the key";
    } catch (std::exception const& e) {
        EXPECT_NE(std::string(e.what()).find("attempt to update CONST column '"), std::string::npos)
            << e.what();
    }
}

// One row per membership of a live person; memberships of deleted persons are no rows.
TEST_F(Joins, PersonsGroupsWithPersonsLivePersonsOnly) {
    lib_test::exec(lib.db,
                   "INSERT INTO persons(personid, first_name, _df) VALUES (1, 'a', NULL), (2, 'b', 1),"
                   " (3, 'c', NULL);"
                   "INSERT INTO groups(groupid, group_name) VALUES (1, 'g'), (2, 'h');"
                   "INSERT INTO person_groups(groupid, personid) VALUES (1, 1), (1, 2), (2, 1);");
    dba::shared_transaction t(lib.db);
    Data::Lib::PersonsGroupsWithPersons j(lib.db);
    std::set<std::pair<long long, long long>> rows;
    unsigned const n = dba::query(dba::select(j.groupid, j.personid, j.first_name));
    for (j.set_row(0); j.current_row() < n; ++j)
        rows.emplace(j.groupid.get().value(), j.personid.get().value());
    EXPECT_EQ(rows, (std::set<std::pair<long long, long long>>{{1, 1}, {2, 1}}));
    EXPECT_EQ(rows, sql_pairs(lib.db, "SELECT g.groupid, g.personid FROM persons p JOIN person_groups g ON "
                                      "g.personid = p.personid WHERE p._df IS NULL"));
}

// Memberships joined with their albums give the rows of albums joined with their memberships: soft-deleted
// albums are left out either way.
TEST_F(Joins, AlbumsImagesWithAlbumsLiveAlbumsOnly) {
    lib_test::exec(lib.db,
                   "INSERT INTO albums(albumid, album_type, album_name, thumb_auto, _df) VALUES"
                   " (1, 'event', 'a', 0, NULL), (2, 'event', 'b', 0, 1), (3, 'event', 'c', 0, NULL);"
                   "INSERT INTO album_images(albumid, imageid) VALUES (1, 1), (1, 2), (2, 1), (3, 3);");
    dba::shared_transaction t(lib.db);
    Data::Lib::AlbumsImagesWithAlbums j(lib.db);
    std::set<std::pair<long long, long long>> rows;
    unsigned const n = dba::query(dba::select(j.albumid, j.imageid, j.album_name));
    for (j.set_row(0); j.current_row() < n; ++j)
        rows.emplace(j.albumid.get().value(), j.imageid.get().value());
    EXPECT_EQ(rows, (std::set<std::pair<long long, long long>>{{1, 1}, {1, 2}, {3, 3}}));
    EXPECT_EQ(rows, sql_pairs(lib.db, "SELECT a.albumid, m.imageid FROM albums a JOIN album_images m ON "
                                      "a.albumid = m.albumid WHERE a._df IS NULL"));
}

} // namespace joins_test
