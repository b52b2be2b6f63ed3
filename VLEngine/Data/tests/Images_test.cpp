// Photo rows: keyed row operations, the file of a photo, the undoable purge of derived data, and the
// local external id of persons.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/UndoState.hpp"
#include "DataTestSupport.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace {

using data_test::failure_of;
using lib_test::exec;
using lib_test::scalar;

using Data::Lib::ImageId;
using Data::Lib::Images;

// Three photos with one face, template, extracted face and thumbnail each; only photo 2 has
// present = 0. The derived rows lie in the schemas templates, faces and images, apart from the
// photo and face rows.
struct ImagesRows : ::testing::Test {
    lib_test::library lib;
    void SetUp() override {
        exec(lib.db,
             "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date, present) VALUES"
             " (1, 11, 'h1', 1, 1, '20200101T000000', '20200101T000000', 1),"
             " (2, 11, 'h2', 1, 1, '20200101T000000', '20200101T000000', 0),"
             " (3, 11, 'h3', 1, 1, '20200101T000000', '20200101T000000', 1);"
             "INSERT INTO faces(faceid, imageid) VALUES (1, 1), (2, 2), (3, 3);"
             "INSERT INTO templates.face_templates(faceid, vmk_template) VALUES (1, X'00'), (2, X'00'),"
             " (3, X'00');"
             "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face) VALUES"
             " (1, 0, X'00'), (2, 0, X'00'), (3, 0, X'00');"
             "INSERT INTO images.image_thumbnails(imageid, serial_number, image_thumbnail) VALUES"
             " (1, 0, X'00'), (2, 0, X'00'), (3, 0, X'00');");
    }
    // The derived rows left per photo, e.g. "1:t e i 2:t e i 3:t e i".
    std::string derived() {
        std::string out;
        for (int id = 1; id <= 3; ++id) {
            // One number serves as photo id and face id, because the fixture gives face n to photo
            // n.
            std::string const n = std::to_string(id);
            out += (id > 1 ? " " : "") + n + ":";
            out += scalar(lib.db, "SELECT count(*) FROM templates.face_templates WHERE faceid = " + n) ? "t"
                                                                                                       : "-";
            out +=
                scalar(lib.db, "SELECT count(*) FROM faces.face_extracted WHERE faceid = " + n) ? "e" : "-";
            out += scalar(lib.db, "SELECT count(*) FROM images.image_thumbnails WHERE imageid = " + n) ? "i"
                                                                                                       : "-";
        }
        return out;
    }
};

// The cases share one library and their effects add up. The one that removes rows comes last, so
// the earlier ones can all expect untouched data.
TEST_F(ImagesRows, PurgeOfDerivedDataTakesOnlyPresentPhotos) {
    struct purge_case {
        char const* name;
        std::set<ImageId> ids;
        char const* expected;
    };
    purge_case const cases[] = {
        {"no photos", {}, "1:tei 2:tei 3:tei"},
        {"a photo that is not present", {ImageId(2)}, "1:tei 2:tei 3:tei"},
        {"a missing photo", {ImageId(9)}, "1:tei 2:tei 3:tei"},
        {"present and absent", {ImageId(1), ImageId(2), ImageId(9)}, "1:--- 2:tei 3:tei"},
    };
    for (auto const& c : cases) {
        Data::undo_state state;
        Data::undo_state::record r(state);
        // The purge goes into the record, and its JSON form is then executed, so the derived rows
        // are counted only after execute.
        Images(lib.db).record_purge_derived_data(r, c.ids);
        state.execute(r.to_json());
        EXPECT_EQ(derived(), c.expected) << c.name;
    }
    Data::undo_state state;
    Data::undo_state::record r(state);
    // The overload for a single id. Photo 1 still shows "---" from the last case above, and photo
    // 2 is still complete.
    Images(lib.db).record_purge_derived_data(r, ImageId(3));
    state.execute(r.to_json());
    EXPECT_EQ(derived(), "1:--- 2:tei 3:---");
    EXPECT_EQ(scalar(lib.db, "SELECT count(*) FROM faces"), 3) << "the face rows stay";
}

TEST_F(ImagesRows, RowOperationsAndFilePath) {
    // Stays on photo 2 until the end of the test, where it serves as the photo without a file.
    Images images(lib.db);
    EXPECT_EQ(images.queryRow(ImageId(2)), 1u);
    EXPECT_EQ(images.file_hash.get(), "h2");
    {
        dba::unique_transaction t(lib.db);
        Images u(lib.db);
        // updateRow() without an argument changes the row that was queried, so the query has to
        // come first.
        u.queryRow(ImageId(2));
        u.caption.set(std::string("current row"));
        EXPECT_EQ(u.updateRow(), 1u);
        // With the id as argument no query is needed; only the caption is set on this object.
        Images keyed(lib.db);
        keyed.caption.set(std::string("by id"));
        EXPECT_EQ(keyed.updateRow(ImageId(3)), 1u);
        Images with_key(lib.db);
        with_key.queryRow(ImageId(1));
        // Setting the key is refused even with the id the row already has. The caption "x" must
        // then not be stored, which the last scalar check on photo 1 confirms.
        with_key.imageid.set(ImageId(1));
        with_key.caption.set(std::string("x"));
        EXPECT_EQ(failure_of([&] { with_key.updateRow(); }), "cannot update with primary key set");
        t.commit();
    }
    // The comparison is done in SQL, so the integer result is 1 only if the stored caption
    // matches.
    EXPECT_EQ(scalar(lib.db, "SELECT caption = 'current row' FROM images WHERE imageid = 2"), 1);
    EXPECT_EQ(scalar(lib.db, "SELECT caption = 'by id' FROM images WHERE imageid = 3"), 1);
    EXPECT_EQ(scalar(lib.db, "SELECT caption IS NULL FROM images WHERE imageid = 1"), 1);

    // A photo whose file holds its bytes: the hash of "photo bytes" is the photo's.
    std::filesystem::path const file = lib.dir.path() / "photo.jpg";
    // The unnamed stream closes with this statement, so file_hash below reads all 11 bytes, the
    // number stored as file_size.
    std::ofstream(file, std::ios::binary) << "photo bytes";
    std::string const hash = Data::Lib::file_hash(boost::filesystem::path(file.string()));
    // Size and hash describe the real content this time, unlike 'h1' to 'h3' of the fixture. The
    // file row names no date, so the match does not rest on one.
    exec(lib.db, "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                 "add_date) VALUES (4, 11, '" +
                     hash +
                     "', 1, 1, '20200101T000000', '20200101T000000');"
                     "INSERT INTO image_files(file_path, imageid) VALUES ('" +
                     file.string() + "', 4);");
    Images with_file(lib.db);
    with_file.queryRow(ImageId(4));
    EXPECT_EQ(with_file.get_file_path().string(), file.string());
    // `images` was loaded before photo 4 and its file existed; another photo's file must not be
    // returned for it.
    EXPECT_EQ(images.get_file_path().string(), "") << "photo 2 has no file";
}

TEST(Persons, LocalExternalIdsAreVlAnd21Base32Characters) {
    std::string const a = Data::Lib::PersonsBase::make_local_external_id();
    std::string const b = Data::Lib::PersonsBase::make_local_external_id();
    // regex_match has to cover the whole text, so the id is exactly 3 + 21 = 24 characters. The
    // set a-z and 2-7 has 32 characters, 5 bits each, which gives 21 of them 105 bits.
    EXPECT_TRUE(std::regex_match(a, std::regex("vl:[a-z2-7]{21}"))) << a;
    EXPECT_NE(a, b);
}

} // namespace
