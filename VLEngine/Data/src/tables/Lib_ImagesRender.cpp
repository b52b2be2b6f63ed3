// Photos rendered for a request into the connection's rendered-image cache.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include <opencv2/core/core_c.h>

#include <boost/filesystem/operations.hpp>

#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/RuntimeSettings.hpp"
#include "MetadataExport.hpp"
#include "PictureRendering.hpp"
#include "applog/logger.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "icache/processing.hpp"
#include "icache/tiger.hpp"
#include "vmk/geometry.hpp"
#include "json/encode.hpp"
#include "json/print.hpp"

namespace Data::Lib {

namespace {

using applog::log_level;
namespace bfs = boost::filesystem;

// Applies when the request has no integer JPEGQuality.
constexpr int default_quality = 95;

// The member's value, or null when the object lacks it.
json::value member(json::object const& o, char const* name) {
    auto const it = o.find(json::string(name));
    return it == o.end() ? json::value() : it->second;
}

bool flag(json::object const& o, char const* name) {
    return member(o, name).get_safe<bool>(false);
}

json::array edits_of(json::object const& o) {
    return member(o, "Manipulations").get_safe<json::array>(json::array());
}

long long limit_of(json::object const& o, char const* name) {
    // Unlike flag() and edits_of() this has no fallback value, so callers first make sure that the
    // member is not null.
    long long const v = member(o, name).get<long long>();
    if (v < 1) throw std::invalid_argument(std::string(name) + " must be at least 1");
    return v;
}

// A side the limits round down to nothing still keeps one pixel.
int at_least_one(double side) {
    // For example 0.3 rounds to 0 and becomes 1, so neither side of a scaled picture can vanish.
    long const v = std::lrint(side);
    return v < 1 ? 1 : static_cast<int>(v);
}

// Crops of a request are boxes of the unedited photo; one far larger than the photo asks for a buffer of
// its outer size, mostly white. Twice the photo's larger side is the most a crop may span.
void check_request_crops(json::array const& edits, CvSize photo) {
    // A photo of 4000x3000 allows crop sides up to 8000.
    double const most = 2.0 * std::max(photo.width, photo.height);
    for (json::value const& entry : edits) {
        if (!entry.is_type<json::object>()) continue;
        json::value const crop = member(entry.get<json::object>(), "rcrop");
        if (!crop.is_type<json::array>()) continue;
        json::array const& a = crop.get<json::array>();
        if (a.size() < 4) continue;
        double const w = a[2].to_real(), h = a[3].to_real();
        // Written as a negated comparison so that NaN, for which every comparison is false, is
        // rejected too; fabs covers negative sides.
        if (!(std::fabs(w) <= most) || !(std::fabs(h) <= most))
            throw std::invalid_argument("rcrop larger than twice the photo's larger side");
    }
}

json::value const& item(json::array const& a, std::size_t i) {
    if (i >= a.size()) throw std::runtime_error("face details: a point or box is too short");
    return a[i];
}

// |x - px| < 2 and |y - py| < 2.
bool same_point(json::value const& point, vmk_coordinate_type const& p) {
    json::array const& a = point.get<json::array>();
    return std::fabs(item(a, 0).to_real() - p.x) < 2 && std::fabs(item(a, 1).to_real() - p.y) < 2;
}

json::value marker(json::value const& point, int kind) {
    // Works on a copy of the point and appends the kind: [x, y] with kind 2 becomes [x, y, 2].
    json::array m = point.get<json::array>();
    m.push_back(json::value(kind));
    return json::value(m);
}

// The debugging markers of the photo's faces on the edited picture: tag points (kind 2), box centres and
// top-left corners (kind 0), the other corners and the eyes (kind 1).
json::array face_markers(dba::db_sqlite const& db, ImageId id, json::array const& edits) {
    json::array points;
    FacesImages rows(db);
    unsigned const n = dba::query(dba::select_set(rows), rows.imageid == id);
    for (rows.set_row(0); rows.current_row() < n; ++rows) {
        // Each face gets its own copy of the edits, so nothing done to the list for one face
        // reaches the next.
        json::array e = edits;
        json::object const f = face_details_of_row(rows, rows.faceid.get(), false, e);
        APPLOG(log_level::debug) << "face: " << json::value(f);
        json::value const tag = member(f, "ImageTag");
        if (!tag.is_null()) points.push_back(marker(tag, 2));
        json::value const box = member(f, "ImageBox");
        // A face without a box contributes its tag point at most; corners and eyes are skipped
        // with it.
        if (box.is_null()) continue;
        json::array const& b = box.get<json::array>();
        vmk_coordinate_type const centre{static_cast<float>(item(b, 0).to_real()),
                                         static_cast<float>(item(b, 1).to_real())};
        vmk_coordinate_type const size{static_cast<float>(item(b, 2).to_real()),
                                       static_cast<float>(item(b, 3).to_real())};
        vmk_coordinate_type corners[4];
        // The fifth entry of the box is its angle, passed with the sign reversed. The four results
        // must stay in the order of the names below: top left, top right, bottom left, bottom
        // right.
        vmk::rotated_box_corners(corners[0], corners[1], corners[2], corners[3], centre, size,
                                 -static_cast<float>(item(b, 4).to_real()));
        points.push_back(json::value(json::array{item(b, 0), item(b, 1), json::value(0)}));
        char const* const names[4] = {"ImageTopLeft", "ImageTopRight", "ImageBottomLeft", "ImageBottomRight"};
        for (int k = 0; k < 4; ++k) {
            json::value const corner = member(f, names[k]);
            if (corner.is_null()) continue;
            // Corners computed from the box must agree with those in the face details; a mismatch
            // ends the whole rendering with an exception.
            if (!same_point(corner, corners[k]))
                throw std::runtime_error(std::string("face ") + std::to_string(rows.faceid.get().value()) +
                                         ": " + names[k] + " does not lie on its box");
            points.push_back(marker(corner, k == 0 ? 0 : 1));
        }
        for (char const* eye : {"ImageLeftEye", "ImageRightEye"}) {
            json::value const p = member(f, eye);
            if (!p.is_null()) points.push_back(marker(p, 1));
        }
    }
    return points;
}

// The rendered picture no longer needs turning: its pixels carry the edits, turns included.
void mark_upright(Image& picture) {
    // Looked up with findKey first because Exiv2's operator[] would add the entry to a picture
    // that has none.
    auto const exif = picture.exif_data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (exif != picture.exif_data.end())
        picture.exif_data["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
    auto const xmp = picture.xmp_data.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
    if (xmp != picture.xmp_data.end()) picture.xmp_data["Xmp.tiff.Orientation"] = "1";
}

} // namespace

// Works out the final size and a cache key from the row and the request, then lets the cache call
// produceImage for the output file. Edits stored with the photo take precedence over those in the
// request.
bfs::path Images::processImage(json::object const& request) const {
    std::string key;
    json::object m = request;
    int width = 0, height = 0;
    bool embed = false;
    icache::processing* cache = nullptr;
    {
        // Covers the reading of the row and the making of the key. It ends with this block, so the
        // rendering below does not run inside it.
        dba::shared_transaction t(connection());
        ImageId const id = imageid.get();
        APPLOG(log_level::debug) << "Images processImage " << id.value();
        bool const own_edits = !manipulations.is_null();
        // Written into the copy of the request, so that produceImage later applies the same edits
        // that the size and key are based on.
        if (own_edits) m[json::string("Manipulations")] = json::value(manipulations.get());
        json::array const edits = edits_of(m);
        CvSize const photo = cvSize(image_width.get(), image_height.get());
        // The scaling below divides by sides derived from these, so a missing size has to stop
        // here.
        if (photo.width < 1 || photo.height < 1)
            throw std::invalid_argument("image " + std::to_string(id.value()) + " has no recorded size");
        if (!own_edits) check_request_crops(edits, photo);
        std::string const text = json::encode_json(json::value(edits)).str();
        CvSize const edited = processed_size(photo, edits);
        double w = edited.width, h = edited.height;
        APPLOG(log_level::debug) << json::value(m);
        json::value const max_width = member(m, "MaxWidth"), max_height = member(m, "MaxHeight");
        if (!max_width.is_null()) {
            long long const mw = limit_of(m, "MaxWidth");
            if (!max_height.is_null()) {
                long long const mh = limit_of(m, "MaxHeight");
                // The tighter limit wins: 4000x3000 within 800x800 gives min(800/3000, 800/4000) =
                // 0.2, hence 800x600. A ratio of 1 or more leaves the size alone, so nothing is
                // enlarged.
                double const r = std::min(static_cast<double>(mh) / h, static_cast<double>(mw) / w);
                if (r < 1) {
                    w = at_least_one(w * r);
                    h = at_least_one(r * h);
                }
            } else if (w > mw) {
                // The height comes first because it needs the old width: 4000x3000 with MaxWidth
                // 1000 gives 1000 * 3000 / 4000 = 750. The next line then overwrites the width.
                h = at_least_one(static_cast<double>(mw * static_cast<long long>(h)) / w);
                w = static_cast<double>(mw);
            }
        } else if (!max_height.is_null()) {
            long long const mh = limit_of(m, "MaxHeight");
            if (h > mh) {
                // The mirror case: here the width must be computed before the height is replaced.
                w = at_least_one(static_cast<double>(mh * static_cast<long long>(w)) / h);
                h = static_cast<double>(mh);
            }
        }
        // Both values are whole numbers on every path above, so the casts lose nothing.
        width = static_cast<int>(w);
        height = static_cast<int>(h);
        embed = flag(m, "EmbedMetadata");
        std::ostringstream d;
        d << width << "x" << height << " ";
        json::value const quality = member(m, "JPEGQuality");
        // Only an integer quality enters the text, by the same test produceImage uses. "800x600
        // q95 " and "800x600 " thus give different keys, although both are saved with quality 95.
        if (quality.is_type<long long>()) d << "q" << quality.get<long long>() << " ";
        APPLOG(log_level::debug) << "processImage hashing '" << d.str() << text << "'";
        tiger_ctx ctx;
        tiger_init(ctx);
        tiger_update(ctx, d.str());
        tiger_update(ctx, text);
        tiger_update(ctx, std::string(embed ? "1" : "0"));
        // The hash of the photo file is part of the key, so an image whose recorded file hash
        // changes no longer meets its old rendering.
        tiger_update(ctx, file_hash.get());
        std::string k = tiger_base36(tiger_final(ctx));
        // A leading digit becomes a letter, 0 to a and 7 to h, so the id's digits in front always
        // end visibly, even when there are more than eight.
        if (k[0] >= '0' && k[0] <= '9') k[0] = static_cast<char>('a' + (k[0] - '0'));
        std::string number = std::to_string(id.value());
        // Id 1234 becomes 00001234; longer ids are kept whole. Eight characters of the hash
        // follow.
        if (number.size() < 8) number.insert(0, 8 - number.size(), '0');
        key = number + k.substr(0, 8);
        auto slot = connection().get_data_ptr<icache::processing>();
        // The first request on a connection creates its cache and reads the thumbnail directory;
        // later ones find the slot filled.
        if (!slot.get())
            slot.reset(new icache::processing(
                bfs::path(RuntimeSettings::get(RuntimeSettings::thumbnail_directory).string())));
        // The connection keeps the cache alive for as long as this table object holds it.
        cache = slot.get();
    }
    CvSize const size = cvSize(width, height);
    // The lambda refers to the local m, so it may run only during this call.
    return cache->get_or_produce(key, embed,
                                 [this, &m, size](bfs::path const& out) { produceImage(m, size, out); });
}

// Renders the photo into the given path: find the file, decode, check against the row, edit,
// scale, save, and add metadata if wanted. Each failed check throws before anything is saved.
void Images::produceImage(json::object const& request, CvSize size, bfs::path const& out) const {
    bfs::path const original =
        ImagesFiles(connection()).find_file(imageid.get(), file_size.get(), file_hash.get());
    if (original.empty()) throw std::runtime_error("path to image not found");
    if (!bfs::exists(original)) throw std::runtime_error("original image not available");
    json::array edits = edits_of(request);
    bool const debug_faces = flag(request, "debug_faces");
    Image picture;
    image_size full;
    if (!debug_faces && picture_rendering::allows_reduced_decoding(edits)) {
        // Decoded only as large as the rendering needs, in the file's own orientation.
        CvSize const photo = cvSize(image_width.get(), image_height.get());
        CvSize const edited = processed_size(photo, edits);
        // A changed width is taken as a quarter turn. A 4000x3000 photo shown as 600x800 must be
        // decoded for 800x600, because the edits turn it only later.
        bool const turned = edited.width != photo.width;
        loaded_image loaded = Image::Load(original, turned ? image_size{size.height, size.width}
                                                           : image_size{size.width, size.height});
        picture = std::move(loaded.image);
        full = loaded.full_size;
    } else {
        picture = Image::Load(original);
        if (picture.pixels) full = image_size{picture.pixels->width, picture.pixels->height};
    }
    if (!picture.pixels) throw std::runtime_error("failed to load image");
    // The target size was derived from the recorded dimensions, so the file has to match them.
    // After reduced decoding the full size is compared, not that of the smaller pixels.
    if (full.width != image_width.get() || full.height != image_height.get())
        throw std::runtime_error("image dimensions do not match database record");
    if (debug_faces) {
        json::object points;
        points[json::string("points")] = json::value(face_markers(connection(), imageid.get(), edits));
        // Added last, so the markers are computed from the list without them and come after the
        // other edits.
        edits.push_back(json::value(points));
    }
    apply_manipulations(picture, edits);
    // Edits come before scaling, and this step brings the picture to the exact size that went into
    // the key.
    picture.scale_image(size.width, size.height);
    json::value const q = member(request, "JPEGQuality");
    int const quality = q.is_type<long long>() ? static_cast<int>(q.get<long long>()) : default_quality;
    APPLOG(log_level::debug) << "produceImage saving " << out << " (qual=" << quality << ")";
    picture.SaveJPEG(out, quality);
    // Metadata goes into the finished JPEG, so saving must come first. The original's tags are
    // read, then the exports act on them; the orientation is reset last, so that no earlier value
    // makes a viewer turn the picture again.
    if (flag(request, "EmbedMetadata")) {
        picture.read_metadata(original.string());
        export_xmp_metadata(connection(), imageid.get(), picture.xmp_data);
        export_exif_metadata(connection(), imageid.get(), picture.exif_data);
        mark_upright(picture);
        picture.write_metadata(out.string());
    }
}

} // namespace Data::Lib
