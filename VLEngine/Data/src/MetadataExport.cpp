/*
 * Writes what the database holds about a photo into Exif and XMP data supplied by the caller. The
 * Exif export covers the caption and the date; the XMP export adds albums and faces with their
 * persons, ids and boxes. Both read inside a shared transaction, so that the values belong to one
 * state of the database, and turn Exiv2 errors into runtime_error with the same text. XMP arrays
 * are built in order: first the empty bag, then the fields under item indexes that start at 1.
 */
#include "MetadataExport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/types_c.h>

#include <boost/algorithm/string/split.hpp>
#include <exiv2/error.hpp>
#include <exiv2/value.hpp>

#include "Data/Lib_AlbumsImagesWithAlbums.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {

namespace {

using applog::log_level;

// Faces with their photos and, when they have one, their persons.
class FacesImagesPersons : public FacesImages, public dba::left_join<Persons> {
  public:
    // The left join keeps faces without a person; their Persons columns are null, which
    // export_xmp_metadata tests for.
    explicit FacesImagesPersons(dba::db_sqlite const& db) : FacesImages(db), dba::left_join<Persons>(db) {
        Persons::ON(Persons::personid == Faces::personid);
    }
};

struct photo_row {
    boost::optional<std::string> caption;
    boost::posix_time::ptime date;
    unsigned precision = 0;
    // Only the presence of image_date_orig is kept; the date that gets exported is image_date.
    bool has_original_date = false;
};

// Throws not_found_error when the photo has no row. A null caption stays unset, while an empty one
// is kept and exported as empty text.
photo_row read_photo(dba::db_sqlite const& db, ImageId id) {
    Images images(db);
    if (dba::query(dba::select(images.caption, images.image_date, images.image_date_precision,
                               images.image_date_orig),
                   images.imageid == id) == 0)
        throw comm::not_found_error("image not found");
    photo_row r;
    if (!images.caption.is_null()) r.caption = images.caption.get();
    r.date = images.image_date.get();
    r.precision = images.image_date_precision.get();
    r.has_original_date = !images.image_date_orig.is_null();
    return r;
}

// A float as boost's lexical_cast writes it: "%.9g", and nan, -nan, inf, -inf.
std::string float_text(float v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buffer[32];
    // Nine significant digits are enough to read the same float back: 0.1f becomes 0.100000001.
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(v));
    return buffer;
}

// The XMP writer: one text value and one empty bag serve every add.
struct xmp_writer {
    Exiv2::XmpData& xmp;
    Exiv2::XmpTextValue text;
    Exiv2::XmpArrayValue bag{Exiv2::xmpBag};

    void add_text(std::string const& key, std::string const& value) {
        // XmpData::add copies the value, so reading the next text into the same object leaves
        // earlier entries alone.
        text.read(value);
        xmp.add(Exiv2::XmpKey(key), &text);
    }
    // Only declares the array; its items follow as separate entries with an index in their keys.
    void add_bag(std::string const& key) { xmp.add(Exiv2::XmpKey(key), &bag); }
};

// Unset and empty names count the same, so no stray space appears: an unset first name with the
// last name "Lee" gives "Lee", and two missing names give an empty string.
std::string full_name_of(boost::optional<std::string> const& first,
                         boost::optional<std::string> const& last) {
    bool const has_first = first && !first->empty();
    bool const has_last = last && !last->empty();
    if (has_first && has_last) return *first + " " + *last;
    if (has_first) return *first;
    if (has_last) return *last;
    return {};
}

template <class Column> boost::optional<std::string> optional_text(Column const& c) {
    if (c.is_null()) return boost::none;
    return c.get();
}

// Writes the person's external ids as a bag below the given face entry. The bag is created as soon
// as there is one id row, even if its id is then skipped for its format.
void write_person_ids(dba::db_sqlite const& db, PersonId person, xmp_writer& w, std::string const& face) {
    ExternalPersons ids(db);
    unsigned const n = dba::query(dba::select(ids.externalid), ids.personid == person);
    if (n == 0) return;
    w.add_bag(face + "/vl:person_ids");
    APPLOG(log_level::info) << "Export metadata: set array type - person_ids";
    int k = 0;
    for (ids.set_row(0); ids.current_row() < n; ++ids) {
        std::string const id = ids.externalid.get();
        std::vector<std::string> parts;
        boost::algorithm::split(parts, id, [](char c) { return c == ':'; });
        // Exactly one colon is accepted: "abc" splits into one part and "a:b:c" into three, and
        // both are skipped.
        if (parts.size() != 2) {
            APPLOG(log_level::warning)
                << "External person id is not of proper format <type>:<id>. It is: " << id;
            continue;
        }
        // k rises only for ids that are written, so a skipped one leaves no gap in the indexes.
        std::string const item = face + "/vl:person_ids[" + std::to_string(++k) + "]";
        // The "vl" prefix is the one PersonsBase::make_local_external_id puts on local ids; other
        // prefixes are exported unchanged as the service.
        w.add_text(item + "/vl:service", parts[0] == "vl" ? "vellumo" : parts[0]);
        w.add_text(item + "/vl:id", parts[1]);
    }
}

} // namespace

// Cuts the date off at the unit given by precision, from 1 for the year to 5 for the minute; other
// values give the full time with seconds. For 7 March 2015, precision 3 gives 2015:03:07 in Exif
// style and 2015-03-07 otherwise. The style affects only the date separators; the time has colons
// in both.
std::string format_metadata_date(boost::posix_time::ptime const& date, unsigned precision, bool exif_style) {
    auto const d = date.date();
    auto const t = date.time_of_day();
    int const year = d.year(), month = d.month(), day = d.day();
    int const hour = static_cast<int>(t.hours()), minute = static_cast<int>(t.minutes()),
              second = static_cast<int>(t.seconds());
    char const sep = exif_style ? ':' : '-';
    char buffer[64];
    switch (precision) {
    case 1:
        std::snprintf(buffer, sizeof buffer, "%04d", year);
        break;
    case 2:
        std::snprintf(buffer, sizeof buffer, "%04d%c%02d", year, sep, month);
        break;
    case 3:
        std::snprintf(buffer, sizeof buffer, "%04d%c%02d%c%02d", year, sep, month, sep, day);
        break;
    case 4:
        std::snprintf(buffer, sizeof buffer, "%04d%c%02d%c%02d %02d", year, sep, month, sep, day, hour);
        break;
    case 5:
        std::snprintf(buffer, sizeof buffer, "%04d%c%02d%c%02d %02d:%02d", year, sep, month, sep, day, hour,
                      minute);
        break;
    default:
        std::snprintf(buffer, sizeof buffer, "%04d%c%02d%c%02d %02d:%02d:%02d", year, sep, month, sep, day,
                      hour, minute, second);
        break;
    }
    return buffer;
}

// Entries for values that the photo lacks are not touched, so whatever the caller's data held
// there stays.
void export_exif_metadata(dba::db_sqlite const& db, ImageId id, Exiv2::ExifData& exif) {
    try {
        dba::shared_transaction t(db);
        photo_row const photo = read_photo(db, id);
        // An explicit character set keeps a caption that itself begins with "charset=" as typed, and
        // non-ASCII letters as they are.
        if (photo.caption) exif["Exif.Photo.UserComment"] = "charset=Unicode " + *photo.caption;
        // Precision 0 has to be kept out here, as format_metadata_date would write it as a full
        // date and time.
        if (photo.has_original_date && photo.precision != 0) {
            std::string const text = format_metadata_date(photo.date, photo.precision, true);
            exif["Exif.Image.DateTime"] = text;
            exif["Exif.Photo.DateTimeOriginal"] = text;
        }
    } catch (Exiv2::AnyError const& e) {
        // Callers need not know Exiv2's exception types. The not_found_error from read_photo is
        // not caught here and passes through unchanged.
        std::ostringstream out;
        out << e;
        throw std::runtime_error(out.str());
    }
}

// The entries go into xmp as they are made, so an exception part way leaves it partly filled. The
// array entries are appended without a search for an equal key, so the data passed in should not
// hold them already.
void export_xmp_metadata(dba::db_sqlite const& db, ImageId id, Exiv2::XmpData& xmp) {
    try {
        dba::shared_transaction t(db);
        photo_row const photo = read_photo(db, id);
        APPLOG(log_level::info) << "Export metadata: start";
        if (photo.caption) {
            xmp["Xmp.dc.title"] = *photo.caption;
            xmp["Xmp.photoshop.captionwriter"] = *photo.caption;
        }
        APPLOG(log_level::info) << "Export metadata: after title and caption";
        if (photo.has_original_date && photo.precision != 0) {
            std::string const text = format_metadata_date(photo.date, photo.precision, false);
            APPLOG(log_level::info) << "Export metadata: after create date: " << text;
            xmp["Xmp.dc.date"] = text;
            APPLOG(log_level::info) << "Export metadata: after set date";
            xmp["Xmp.xmp.createdate"] = text;
            APPLOG(log_level::info) << "Export metadata: after set createdate";
            xmp["Xmp.exif.datetimeoriginal"] = text;
        }
        APPLOG(log_level::info) << "Export metadata: after all date";
        xmp_writer w{xmp, {}, Exiv2::XmpArrayValue(Exiv2::xmpBag)};
        APPLOG(log_level::info) << "Export metadata: after xmpBag";

        AlbumsImagesWithAlbums albums(db);
        unsigned const album_count = dba::query(
            dba::select(albums.albumid, albums.album_type, albums.album_name), albums.imageid == id);
        for (albums.set_row(0); albums.current_row() < album_count; ++albums) {
            std::string const name = albums.album_name.get();
            // The first album opens the bag and also supplies the subject, category and label; a
            // photo without albums gets none of these from here.
            if (albums.current_row() == 0) {
                w.add_bag("Xmp.vl.albums");
                xmp["Xmp.dc.subject"] = name;
                xmp["Xmp.photoshop.category"] = name;
                xmp["Xmp.xmp.label"] = name;
                APPLOG(log_level::info) << "Export metadata: after subject";
            }
            APPLOG(log_level::info) << "Export metadata: album start";
            APPLOG(log_level::info) << "Export metadata: after AutoPtr xmpText create";
            // XMP array items count from 1 but rows from 0, so row 0 becomes albums[1].
            std::string const item = "Xmp.vl.albums[" + std::to_string(albums.current_row() + 1) + "]";
            APPLOG(log_level::info) << "Export metadata: read AlbumName";
            w.add_text(item + "/vl:album_name", name);
            APPLOG(log_level::info) << "Export metadata: add to array: album name";
            w.add_text(item + "/vl:album_type", albums.album_type.get());
            w.add_text(item + "/vl:album_id", std::to_string(albums.albumid.get().value()));
        }
        if (album_count > 0) APPLOG(log_level::info) << "Export metadata: album done";

        FacesImagesPersons faces(db);
        dba::select_set columns = faces.face_details_columns(3);
        // Faces has a personid too. The one from Persons is needed because it is null when the
        // join found no person.
        columns.insert(faces.Persons::personid);
        columns.insert(faces.first_name);
        columns.insert(faces.last_name);
        unsigned const face_count = dba::query(columns, faces.imageid == id);
        if (face_count > 0) {
            w.add_bag("Xmp.vl.faces");
            APPLOG(log_level::info) << "Export metadata: set array type - faces";
        }
        // j numbers the entries of the faces bag and n those of the two region lists. They drift
        // apart because a region needs a person, a box and corners: if the first face has only a
        // box and the second has all three, the second becomes faces[2] but Regions[1].
        int j = 0, n = 0;
        for (faces.set_row(0); faces.current_row() < face_count; ++faces) {
            // All four values must be set, because tag_location reads them without a test of its
            // own.
            bool const has_box = !faces.bbox_x.is_null() && !faces.bbox_y.is_null() &&
                                 !faces.bbox_w.is_null() && !faces.bbox_h.is_null();
            float const image_width = static_cast<float>(faces.image_width.get());
            float const image_height = static_cast<float>(faces.image_height.get());
            // Writes the box as fractions of the photo's size, so that it also fits a scaled copy:
            // a bbox_x of 500 in a photo 2000 pixels wide gives 0.25. bbox_x and bbox_y are
            // exported as the centre of the box. The angle is not divided, and a null one is
            // written as 0.
            auto const tag_location = [&](std::string const& face) {
                std::string const at = face + "/vl:tag_location";
                w.add_text(at + "/vl:box_center_x",
                           float_text(static_cast<float>(faces.bbox_x.get()) / image_width));
                w.add_text(at + "/vl:box_center_y",
                           float_text(static_cast<float>(faces.bbox_y.get()) / image_height));
                w.add_text(at + "/vl:box_width",
                           float_text(static_cast<float>(faces.bbox_w.get()) / image_width));
                w.add_text(at + "/vl:box_height",
                           float_text(static_cast<float>(faces.bbox_h.get()) / image_height));
                w.add_text(at + "/vl:box_angle", float_text(faces.bbox_rotate.get_value_or(0.0f)));
            };
            // A face without a person is exported as a location only; if it has no box either, it
            // takes no index.
            if (faces.Persons::personid.is_null()) {
                if (has_box) {
                    tag_location("Xmp.vl.faces[" + std::to_string(++j) + "]");
                    APPLOG(log_level::info) << "Export metadata: else - tag location";
                }
                continue;
            }
            // A face with a person takes an index even without a box, since its ids and names are
            // exported as well.
            std::string const face = "Xmp.vl.faces[" + std::to_string(++j) + "]";
            boost::optional<std::string> const first = optional_text(faces.first_name);
            boost::optional<std::string> const last = optional_text(faces.last_name);
            std::string const full_name = full_name_of(first, last);
            write_person_ids(db, faces.Persons::personid.get(), w, face);
            if (first && !first->empty()) {
                w.add_text(face + "/vl:first_name", *first);
                APPLOG(log_level::info) << "Export metadata: faces array - first name";
            }
            if (last && !last->empty()) {
                w.add_text(face + "/vl:last_name", *last);
                APPLOG(log_level::info) << "Export metadata: faces array - last name";
            }
            if (!full_name.empty()) {
                w.add_text(face + "/vl:full_name", full_name);
                APPLOG(log_level::info) << "Export metadata: faces array - full name";
            }
            // Without a box the entry ends with the ids and names, and no region is written.
            if (!has_box) continue;
            tag_location(face);
            APPLOG(log_level::info) << "Export metadata: faces array - tag location";
            CvPoint tl, tr, bl, br;
            // Without corners there is no region, but the tag location written above stays.
            if (!faces.processed_corners(json::array(), tl, tr, bl, br)) continue;
            // The corners may belong to a tilted box, and the outer one of each pair gives an
            // upright rectangle. For tl (100,50), tr (200,60), bl (90,150) and br (190,160) the
            // result is left 90, right 200, top 50 and bottom 160.
            int const left = std::min(tl.x, bl.x), right = std::max(tr.x, br.x);
            int const top = std::min(tl.y, tr.y), bottom = std::max(bl.y, br.y);
            float const x = static_cast<float>(left) / image_width,
                        y = static_cast<float>(top) / image_height;
            float const rw = static_cast<float>(right - left) / image_width;
            float const rh = static_cast<float>(bottom - top) / image_height;
            std::ostringstream rectangle;
            // Left, top, width and height in one string, with the stream's default of six
            // significant digits. The corners above, in a photo of 1000 by 800, give "0.09,
            // 0.0625, 0.11, 0.1375".
            rectangle << static_cast<double>(x) << ", " << static_cast<double>(y) << ", "
                      << static_cast<double>(rw) << ", " << static_cast<double>(rh);
            // The lists and the photo's dimensions are written along with the first region, so a
            // photo without regions gets neither.
            if (++n == 1) {
                w.add_bag("Xmp.MP.RegionInfo/MPRI:Regions");
                w.add_bag("Xmp.mwg-rs.Regions/mwg-rs:RegionList");
                APPLOG(log_level::info) << "Export metadata: started MS regions";
                std::string const dim = "Xmp.mwg-rs.Regions/mwg-rs:AppliedToDimensions";
                w.add_text(dim + "/stDim:w", std::to_string(faces.image_width.get()));
                APPLOG(log_level::info) << "Export metadata: stDim width";
                w.add_text(dim + "/stDim:h", std::to_string(faces.image_height.get()));
                APPLOG(log_level::info) << "Export metadata: stDim height";
                w.add_text(dim + "/stDim:unit", "pixel");
                APPLOG(log_level::info) << "Export metadata: stDim unit";
            }
            // Both lists use the same n, so a face has the same position in each of them.
            std::string const ms = "Xmp.MP.RegionInfo/MPRI:Regions[" + std::to_string(n) + "]";
            w.add_text(ms + "/MPReg:Rectangle", rectangle.str());
            // The name is empty for a person with neither name set; the region is written all the
            // same.
            w.add_text(ms + "/MPReg:PersonDisplayName", full_name);
            APPLOG(log_level::info) << "Export metadata: rectangle + personDisplayName";
            std::string const mwg = "Xmp.mwg-rs.Regions/mwg-rs:RegionList[" + std::to_string(n) + "]";
            // This area is placed by its centre, not by its top left corner as in the rectangle
            // above: left 90 and right 200 in a photo 1000 pixels wide give 145 / 1000 = 0.145.
            // Multiplying by 0.5 keeps the half of an odd sum, which an integer division would
            // drop.
            float const cx = static_cast<float>(((left + right) * 0.5) / faces.image_width.get());
            float const cy = static_cast<float>(((top + bottom) * 0.5) / faces.image_height.get());
            w.add_text(mwg + "/mwg-rs:Area/stArea:x", float_text(cx));
            w.add_text(mwg + "/mwg-rs:Area/stArea:y", float_text(cy));
            w.add_text(mwg + "/mwg-rs:Area/stArea:w", float_text(rw));
            w.add_text(mwg + "/mwg-rs:Area/stArea:h", float_text(rh));
            w.add_text(mwg + "/mwg-rs:Area/stArea:unit", "normalized");
            APPLOG(log_level::info) << "Export metadata: stArea";
            w.add_text(mwg + "/mwg-rs:Type", "Face");
            w.add_text(mwg + "/mwg-rs:Title", full_name);
            w.add_text(mwg + "/mwg-rs:Name", full_name);
            APPLOG(log_level::info) << "Export metadata: Type & Title";
        }
    } catch (Exiv2::AnyError const& e) {
        std::ostringstream out;
        out << e;
        throw std::runtime_error(out.str());
    }
}

} // namespace Data::Lib
