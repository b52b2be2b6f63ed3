// The library's metadata in rendered copies: exiftool's and exiv2's readings of a rendered photo with a
// caption, a date, albums and people, and the date texts of every precision.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/time_parsers.hpp>

#include "Data/Lib_Images.hpp"
#include "Data/RuntimeSettings.hpp"
#include "MetadataExport.hpp"
#include "PicturesTestSupport.hpp"
#include "cvext/Image.hpp"
#include "dba/transaction.hpp"
#include "json/json_decoder.hpp"

namespace {

using Data::Lib::ImageId;
using Data::Lib::Images;
using pictures_test::fs::path;

// Reads without newline translation, so the golden comparison is byte for byte. A missing file
// gives an empty string, which then shows up as a mismatch.
std::string read_text(path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Precisions 1 to 6 each add one field, from the year alone to the seconds, while 0 and the
// out-of-range 7 both give the full text. The two styles differ only in the date separator:
// precision 4 is "2010:05:06 14" for Exif and "2010-05-06 14" otherwise.
TEST(MetadataDate, EveryPrecisionInBothStyles) {
    boost::posix_time::ptime const date = boost::posix_time::from_iso_string("20100506T140309");
    struct row {
        unsigned precision;
        char const* exif;
        char const* iso;
    };
    row const rows[] = {
        {0, "2010:05:06 14:03:09", "2010-05-06 14:03:09"},
        {1, "2010", "2010"},
        {2, "2010:05", "2010-05"},
        {3, "2010:05:06", "2010-05-06"},
        {4, "2010:05:06 14", "2010-05-06 14"},
        {5, "2010:05:06 14:03", "2010-05-06 14:03"},
        {6, "2010:05:06 14:03:09", "2010-05-06 14:03:09"},
        {7, "2010:05:06 14:03:09", "2010-05-06 14:03:09"},
    };
    for (row const& r : rows) {
        EXPECT_EQ(Data::Lib::format_metadata_date(date, r.precision, true), r.exif) << r.precision;
        EXPECT_EQ(Data::Lib::format_metadata_date(date, r.precision, false), r.iso) << r.precision;
    }
}

// Photo 1 with its metadata, ready to be rendered. The order of the members matters: db refers
// into photos and cache is built from its folder, so photos has to be constructed first.
struct RenderedMetadata : ::testing::Test {
    pictures_test::library_with_photos photos;
    dba::db_sqlite& db = photos.lib.db;
    path cache = photos.lib.dir.path() / "thumbs";

    void SetUp() override {
        Image::register_namespace();
        pictures_test::fs::create_directories(cache);
        // The setting is not tied to the fixture object, so every test points it at its own
        // temporary folder before rendering.
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, cache);
        // The source file carries its own Make and an orientation that the rendering has applied.
        path const photo = photos.add_photo(1, 400, 200);
        // The "#" makes exiftool take 6 as the raw orientation number instead of a description,
        // and -overwrite_original keeps it from leaving a backup copy beside the photo.
        db_test::run_result const r = db_test::run(
            {"exiftool", "-q", "-overwrite_original", "-Make=SourceCam", "-Orientation#=6", photo.string()},
            "", true);
        // A fatal failure in SetUp also skips the test body, so no test runs on a photo without
        // these tags.
        ASSERT_EQ(r.status, 0) << r.out;
        // exiftool has just rewritten the file, so its size and hash differ from those of the
        // picture as it was added. Both are taken again here and stored below; moving this above
        // the exiftool run would leave the row describing bytes that no longer exist.
        std::string const hash = Data::Lib::file_hash(boost::filesystem::path(photo.string()));
        // Anna gets four external ids on purpose: 'vl:x1' and 'tag:42' have the form type:id,
        // while 'a:b:c' has one colon too many and 'nocolon' none. The two albums differ in type
        // so that both an event and a keyword are exported.
        lib_test::exec(
            db, "UPDATE images SET file_size = " + std::to_string(pictures_test::fs::file_size(photo)) +
                    ", file_hash = '" + hash +
                    "', caption = 'charset=Ascii Über', image_date = '20100506T140309', "
                    "image_date_precision = 6, image_date_orig = '20100506T140309' WHERE imageid = 1;"
                    "INSERT INTO albums(albumid, album_parentid, album_name, album_type) VALUES "
                    "(1, NULL, 'Trip', 'event'), (2, NULL, 'Family', 'keyword');"
                    "INSERT INTO album_images(albumid, imageid) VALUES (1, 1), (2, 1);"
                    "INSERT INTO persons(personid, first_name) VALUES (1, 'Anna');"
                    "INSERT INTO external_persons(externalid, personid) VALUES ('vl:x1', 1), "
                    "('tag:42', 1), ('a:b:c', 1), ('nocolon', 1);"
                    // A named face, a face with a box but no person, a face with neither.
                    "INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h, "
                    "bbox_rotate) VALUES (1, 1, 1, 200, 100, 100, 50, 0), (2, 1, NULL, 100, 60, 40, 40, 0),"
                    "(3, 1, NULL, NULL, NULL, NULL, NULL, NULL);");
    }
    // Renders photo 1 with its metadata embedded and returns the path of the copy. The inner block
    // ends the shared transaction once the row is loaded, so this function holds none while
    // processImage runs; images keeps the row between the two steps.
    path render() {
        Images images(db);
        {
            dba::shared_transaction t(db);
            EXPECT_EQ(images.queryRow(ImageId(1)), 1u);
        }
        return path(
            images.processImage(json::decode_json("{\"EmbedMetadata\": true}").get<json::object>()).string());
    }
};

// The whole reading against the golden file beside this test: the MWG and Microsoft Photo regions, the
// "vl" albums and faces, the caption (the Exif user comment as typed, "charset=" prefix and umlaut
// included), the Exif dates, Orientation 1 and the source's Make.
TEST_F(RenderedMetadata, ExiftoolReadsTheGoldenMetadata) {
    // Capturing has to start before render(), because the warnings about external ids are logged
    // during the export.
    db_test::captured_log log;
    path const rendered = render();
    std::string const got = pictures_test::picture_check({"metadata", rendered.string()});
    path const golden = path(VL_SOURCE_DIR) / "VLEngine/Data/tests/data/rendered_metadata.json";
    // The reading is compared as one text, so a changed value, order or spacing fails as much as a
    // missing tag does.
    EXPECT_EQ(got, read_text(golden)) << "exiftool -j -struct -G1 of " << rendered;
    // Exactly one warning for each malformed id: none would mean it was accepted or dropped
    // silently, two that it was handled twice.
    for (char const* id : {"a:b:c", "nocolon"})
        EXPECT_EQ(
            log.sink
                ->lines_with(
                    std::string("WARNING: External person id is not of proper format <type>:<id>. It is: ") +
                    id)
                .size(),
            1u)
            << id;
}

TEST_F(RenderedMetadata, Exiv2ListsTheVellumoKeysNumbered) {
    path const rendered = render();
    db_test::run_result const r = db_test::run({"exiv2", "-pa", rendered.string()}, "", false);
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    std::string keys;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Xmp.vl.", 0) == 0) keys += line.substr(0, line.find(' ')) + "\n";
    // exiv2 lists the structures and items it reads back too, and the fields of a structure in the
    // order the file keeps them; the third face, without person or box, takes no number.
    EXPECT_EQ(keys, "Xmp.vl.albums\n"
                    "Xmp.vl.albums[1]\n"
                    "Xmp.vl.albums[1]/vl:album_name\n"
                    "Xmp.vl.albums[1]/vl:album_type\n"
                    "Xmp.vl.albums[1]/vl:album_id\n"
                    "Xmp.vl.albums[2]\n"
                    "Xmp.vl.albums[2]/vl:album_name\n"
                    "Xmp.vl.albums[2]/vl:album_type\n"
                    "Xmp.vl.albums[2]/vl:album_id\n"
                    "Xmp.vl.faces\n"
                    "Xmp.vl.faces[1]\n"
                    "Xmp.vl.faces[1]/vl:first_name\n"
                    "Xmp.vl.faces[1]/vl:full_name\n"
                    "Xmp.vl.faces[1]/vl:person_ids\n"
                    "Xmp.vl.faces[1]/vl:person_ids[1]\n"
                    "Xmp.vl.faces[1]/vl:person_ids[1]/vl:service\n"
                    "Xmp.vl.faces[1]/vl:person_ids[1]/vl:id\n"
                    "Xmp.vl.faces[1]/vl:person_ids[2]\n"
                    "Xmp.vl.faces[1]/vl:person_ids[2]/vl:service\n"
                    "Xmp.vl.faces[1]/vl:person_ids[2]/vl:id\n"
                    "Xmp.vl.faces[1]/vl:tag_location\n"
                    "Xmp.vl.faces[1]/vl:tag_location/vl:box_center_x\n"
                    "Xmp.vl.faces[1]/vl:tag_location/vl:box_center_y\n"
                    "Xmp.vl.faces[1]/vl:tag_location/vl:box_width\n"
                    "Xmp.vl.faces[1]/vl:tag_location/vl:box_height\n"
                    "Xmp.vl.faces[1]/vl:tag_location/vl:box_angle\n"
                    "Xmp.vl.faces[2]\n"
                    "Xmp.vl.faces[2]/vl:tag_location\n"
                    "Xmp.vl.faces[2]/vl:tag_location/vl:box_center_x\n"
                    "Xmp.vl.faces[2]/vl:tag_location/vl:box_center_y\n"
                    "Xmp.vl.faces[2]/vl:tag_location/vl:box_width\n"
                    "Xmp.vl.faces[2]/vl:tag_location/vl:box_height\n"
                    "Xmp.vl.faces[2]/vl:tag_location/vl:box_angle\n")
        << r.out;
}

// SetUp inserts photo 1 only, so 99 has no row. Both containers start empty, so a single key left
// in either one would show that the export had begun before the photo was looked up. Any exception
// derived from std::exception satisfies the check.
TEST_F(RenderedMetadata, AnUnknownPhotoIsRefusedBeforeAnythingIsWritten) {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    EXPECT_THROW(Data::Lib::export_exif_metadata(db, ImageId(99), exif), std::exception);
    EXPECT_THROW(Data::Lib::export_xmp_metadata(db, ImageId(99), xmp), std::exception);
    EXPECT_TRUE(exif.empty());
    EXPECT_TRUE(xmp.empty());
}

} // namespace
