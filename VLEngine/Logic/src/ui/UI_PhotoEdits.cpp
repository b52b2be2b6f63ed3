// The photo edits of the interface session: the date, caption, hidden mark and edit list of photos, the
// face-detection priority of photos, and the duplicate search that this engine answers with null.
// Writers change library rows only, each inside one unique transaction, so a failure keeps none of its
// changes; the rest of the engine learns of them through the commit's hooks alone.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/VariablePrecisionDate.hpp"
#include "Logic/Library.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Logic {

using arguments::arg;

namespace {

using applog::log_level;
using Data::Lib::AlbumId;
using Data::Lib::GroupId;
using Data::Lib::ImageId;
using Data::Lib::Images;

// ----- the edit list -------------------------------------------------------------------------------------

// The largest magnitude of a rotation or crop angle, in degrees. Beyond it a value is no angle anyone
// meant, and the arithmetic below would leave the range of its integers.
constexpr double edit_degrees_limit = 2147483648.0; // 2^31

constexpr long long quarter_turn = 90;
constexpr long long full_turn = 360;
// The largest crop angle kept in the crop; beyond it quarter turns move into the bulk rotation.
constexpr double crop_angle_limit = 45.0;

// The degrees truncated toward zero; std::invalid_argument with the message for a value that is not
// finite or lies beyond the limit.
long long edit_whole_degrees(double degrees, char const* message) {
    if (!std::isfinite(degrees) || std::fabs(degrees) > edit_degrees_limit)
        throw std::invalid_argument(message);
    return static_cast<long long>(degrees);
}

long long edit_non_negative_remainder(long long value, long long modulus) {
    long long const r = value % modulus;
    return r < 0 ? r + modulus : r;
}

// A stored "rotate" value: a real plus one half, truncated toward zero; an integer as it is; anything else 0.
long long edit_stored_rotation(json::value const& v) {
    if (v.is_type<double>()) return edit_whole_degrees(v.get<double>() + 0.5, "invalid rotation");
    if (v.is_type<long long>())
        return edit_whole_degrees(static_cast<double>(v.get<long long>()), "invalid rotation");
    return 0;
}

// One entry of the edit list: {key: v}.
json::value edit_entry(json::string const& key, json::value v) {
    json::object o;
    o[key] = std::move(v);
    return json::value(std::move(o));
}

// The edit list split into its components: the bulk rotation, the crop and the other entries in their order.
struct edit_components {
    long long rotation = 0;
    json::array crop;
    json::array others;
};

edit_components edit_split(json::array const& stored) {
    static json::string const rotate_key("rotate");
    static json::string const crop_key("rcrop");
    edit_components edits;
    for (json::value const& entry : stored) {
        json::object const& o = entry.get<json::object>();
        if (auto it = o.find(rotate_key); it != o.end())
            edits.rotation = edit_stored_rotation(it->second);
        else if (auto c = o.find(crop_key); c != o.end())
            edits.crop = c->second.get_safe<json::array>(json::array());
        else
            edits.others.push_back(entry);
    }
    return edits;
}

// Replaces the first other entry named `name` by {name: parameters}, appends it when none has the name,
// or removes that entry when the parameters are null.
void edit_other(json::array& others, json::string const& name, json::value const& parameters) {
    json::array out;
    bool found = false;
    for (json::value const& entry : others) {
        if (!found && entry.get<json::object>().contains(name)) {
            found = true;
            if (!parameters.is_null()) out.push_back(edit_entry(name, parameters));
            continue;
        }
        out.push_back(entry);
    }
    if (!found && !parameters.is_null()) out.push_back(edit_entry(name, parameters));
    others = std::move(out);
}

// The rotation rounded to a quarter turn, a remainder of half a quarter or less rounding down; a negative
// rotation is first brought into one turn.
long long edit_round_rotation(long long rotation) {
    if (rotation < 0) rotation = edit_non_negative_remainder(rotation, full_turn);
    long long const rest = rotation % quarter_turn;
    return rest <= quarter_turn / 2 ? rotation - rest : rotation - rest + quarter_turn;
}

// Moves whole quarter turns of the crop's angle into the rotation until the angle lies within the
// limit; the count of quarter turns is computed at once, so a large angle costs no more than a small one.
void edit_straighten_crop(edit_components& edits) {
    double angle = edits.crop[4].to_real();
    edit_whole_degrees(angle, "invalid crop angle");
    auto const turn = [&](long long quarters) {
        angle += static_cast<double>(quarters * quarter_turn);
        edits.rotation -= quarters * quarter_turn;
    };
    if (angle < -crop_angle_limit)
        turn(static_cast<long long>(std::ceil((-crop_angle_limit - angle) / quarter_turn)));
    if (angle > crop_angle_limit)
        turn(-static_cast<long long>(std::ceil((angle - crop_angle_limit) / quarter_turn)));
    // Rounding of the quotient can leave the angle one step short.
    while (angle < -crop_angle_limit)
        turn(1);
    while (angle > crop_angle_limit)
        turn(-1);
    edits.crop[4] = json::value(angle);
}

// The stored form: the rotation when it is not 0, the crop when there is one, then the other entries.
json::array edit_join(edit_components const& edits) {
    json::array out;
    if (edits.rotation != 0) out.push_back(edit_entry(json::string("rotate"), json::value(edits.rotation)));
    if (!edits.crop.empty()) out.push_back(edit_entry(json::string("rcrop"), json::value(edits.crop)));
    out.insert(out.end(), edits.others.begin(), edits.others.end());
    return out;
}

// Adds one to the serial number of each album and each person group that shows the photo.
void edit_raise_showing_serials(dba::db_sqlite const& db, ImageId const& photo) {
    std::vector<std::pair<AlbumId, unsigned>> albums;
    {
        Data::Lib::Albums a(db);
        unsigned const rows = dba::query(dba::select(a.albumid, a.serial_number), a.thumbid == photo);
        for (a.set_row(0); a.current_row() < rows; ++a)
            albums.emplace_back(a.albumid.get(), a.serial_number.get_value_or(0));
    }
    for (auto const& [album, serial] : albums) {
        Data::Lib::Albums w(db);
        w.serial_number.set(serial + 1);
        if (w.updateRow(album) != 1) APPLOG_ASSERT(!"database failure");
    }
    std::vector<std::pair<GroupId, unsigned>> groups;
    {
        Data::Lib::Groups g(db);
        unsigned const rows = dba::query(dba::select(g.groupid, g.serial_number), g.thumbid == photo);
        for (g.set_row(0); g.current_row() < rows; ++g)
            groups.emplace_back(g.groupid.get(), g.serial_number.get_value_or(0));
    }
    for (auto const& [group, serial] : groups) {
        Data::Lib::Groups w(db);
        w.serial_number.set(serial + 1);
        if (w.updateRow(group) != 1) APPLOG_ASSERT(!"database failure");
    }
}

} // namespace

json::value UI::setPhotoDate(json::object const& args) {
    json::value const& precision_arg = arg(args, "DatePrecision");
    boost::optional<long long> precision;
    if (!precision_arg.is_null()) precision = precision_arg.get<long long>();
    Data::variable_precision_date const date = Data::variable_precision_date::from_string(
        arg(args, "ImageDate").get<json::string>().str(), precision);
    std::set<ImageId> const ids = ImageId::from_array(arg(args, "ImageIds"));
    if (ids.empty()) return json::value();

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    // The first date a photo ever had stays in "image_date_orig".
    Images first(db);
    first.image_date_orig.value().set_expression(first.image_date);
    first.updateWhere(first.imageid.in(ids) && first.image_date_orig.isNull());
    Images w(db);
    w.image_date.set(date.time);
    w.image_date_precision.set(date.precision);
    if (w.updateWhere(w.imageid.in(ids)) != ids.size()) throw comm::not_found_error("image not found");
    t.commit();
    return json::value();
}

json::value UI::editPhotoCaption(json::object const& args) {
    ImageId const id(arg(args, "ImageId"));
    auto const caption = args.find(json::string("Caption"));
    if (caption == args.end()) throw std::invalid_argument("Caption not specified");

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Images w(db);
    if (caption->second.is_null())
        w.caption.set_null();
    else
        w.caption.set(caption->second.get<json::string>().str());
    if (w.updateRow(id) != 1) throw comm::not_found_error("image not found");
    t.commit();
    return json::value();
}

json::value UI::setHidden(json::object const& args) {
    std::set<ImageId> ids;
    if (json::value const& list = arg(args, "ImageIds"); !list.is_null()) ids = ImageId::from_array(list);
    if (json::value const& one = arg(args, "ImageId"); !one.is_null()) ids.insert(ImageId(one));
    bool const hidden = arg(args, "Hidden").get<bool>();
    if (ids.empty()) return json::value();

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Images w(db);
    w.hidden.set(hidden);
    if (w.updateWhere(w.imageid.in(ids)) != ids.size()) throw comm::not_found_error("image not found");
    t.commit();
    return json::value();
}

json::value UI::queuePhotosForDetection(json::object const& args) {
    std::set<ImageId> const ids = ImageId::from_array(arg(args, "ImageIds"));
    std::set<ImageId> waiting;
    {
        dba::db_sqlite const db = library_db();
        dba::shared_transaction t(db);
        Images i(db);
        waiting = dba::query_set(i.imageid, i.imageid.in(ids) && i.present &&
                                                i.processed == dba::sql_number(Images::unprocessed));
    }
    for (ImageId const& id : waiting) {
        APPLOG(log_level::info) << "queuePhotosForDetection: increasing face detection priority for image "
                                << id.value();
        Library::processImageNow(id);
    }
    return json::value();
}

json::value UI::duplicateImages(json::object const&) {
    APPLOG(log_level::info) << "Start getDuplicateImages() ";
    APPLOG(log_level::info) << "End getDuplicateImages()";
    return json::value();
}

json::value UI::setPhotoManipulation(json::object const& args) {
    ImageId const id(arg(args, "ImageId"));
    json::string const manipulation = arg(args, "Manipulation").get_safe<json::string>(json::string());
    auto const parameters_it = args.find(json::string("Parameters"));
    json::value const parameters = parameters_it == args.end() ? json::value() : parameters_it->second;

    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    Images row(db);
    if (dba::query(dba::select(row.imageid, row.image_width, row.image_height, row.manipulations,
                               row.processed, row.serial_number),
                   row.imageid == id) != 1)
        throw comm::not_found_error("image not found");
    json::array const stored = row.manipulations.is_null() ? json::array() : row.manipulations.get();
    Images::processed_flag const processed = row.processed.get_value_or(Images::unprocessed);
    unsigned const serial = row.serial_number.get_value_or(0);

    edit_components edits = edit_split(stored);
    long long old_rotation = edits.rotation;

    if (manipulation == json::string("rotate")) {
        edits.rotation =
            parameters.is_null() ? 0 : edit_whole_degrees(parameters.to_real(), "invalid rotation");
    } else if (manipulation == json::string("rcrop")) {
        edits.crop = parameters.get_safe<json::array>(json::array());
    } else if (!manipulation.empty()) {
        edit_other(edits.others, manipulation, parameters);
    }

    if (edits.crop.size() < 4)
        edits.crop.clear();
    else if (edits.crop.size() == 4)
        edits.crop.push_back(json::value(0));
    edits.rotation = edit_round_rotation(edits.rotation);
    if (!edits.crop.empty()) edit_straighten_crop(edits);

    long long const turn = arg(args, "Rotate").get_safe<long long>(0);
    if (turn == quarter_turn || turn == -quarter_turn) {
        edits.rotation += turn;
        if (!edits.crop.empty()) std::swap(edits.crop[2], edits.crop[3]);
    } else if (turn != 0) {
        throw std::logic_error("invalid Rotate argument");
    }

    edits.rotation = edit_non_negative_remainder(edits.rotation, full_turn);
    old_rotation = edit_non_negative_remainder(old_rotation, full_turn);
    json::array const list = edit_join(edits);

    Images w(db);
    w.manipulations.set(list);
    w.serial_number.set(serial + 1);
    // A turned picture of a photo without faces is searched again; faces found before keep their places.
    if (processed != Images::unprocessed && edits.rotation != old_rotation) {
        Data::Lib::Faces faces(db);
        if (dba::count(dba::select(faces.faceid), faces.imageid == id) == 0) {
            w.processed.set(Images::unprocessed);
            Library::processImageNow(id);
        }
    }
    if (w.updateRow(id) != 1) APPLOG_ASSERT(!"database failure");
    Data::Lib::ImagesThumbnails(db).rerender_thumbnail(id);
    edit_raise_showing_serials(db, id);
    t.commit();
    return json::value(list);
}

} // namespace Logic
