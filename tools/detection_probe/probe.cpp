// detection_probe: loads the face models of one folder, searches one 8-bit grey PGM image and prints, as
// JSON, the per-model raw lists (no per-model arbitration), the arbitrated lists and the faces with every
// field. Used by the Python comparisons of the search; not shipped.
//
//   detection_probe MODELS_DIR IMAGE.pgm [--group N] [--min-level N] [--max-level N] [--lpo N]
//       [--region X,Y,W,H] [--pre-pose T] [--user-threshold T] [--threads N] [--tdsc] [--tdsc-levels N]
//       [--tdsc-threshold T] [--c2f] [--c2f-levels N] [--c2f-radius N] [--enable I,J,...] [--thumbnails]
//       [--repeat N] [--dump-levels] [--faces-only]
//
// "--enable" keeps only the listed model indexes enabled. "--repeat" runs the whole search N times on one
// detector and prints the detector's level buffer allocations beside the result. "--dump-levels" adds every
// image pyramid level matrix ("levels": level, rectangle, values row by row). "--faces-only" leaves the raw
// and arbitrated lists empty and skips the two extra searches behind them (smoke runs on large photos).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../detection_catalogue/json_text.hpp"
#include "core/detection/detector.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/models/pose_model.hpp"
#include "core/detection/pose_determination.hpp"
#include "core/general/exception.hpp"
#include "read_pgm.hpp"

namespace {

using json_text::number;
using json_text::quoted;
using probe::read_pgm;

// Every float passes through number(), so the text does not depend on the stream's precision and
// equal values give equal text.
std::string detection_json(Detected_Object const& d) {
    std::ostringstream o;
    o << "{\"x\":" << number(d.x) << ",\"y\":" << number(d.y)
      << ",\"scale_factor\":" << number(d.scale_factor) << ",\"confidence\":" << number(d.confidence)
      << ",\"log_likelihood\":" << number(d.log_likelihood) << ",\"width\":" << d.width
      << ",\"height\":" << d.height << ",\"yaw\":" << number(d.yaw) << ",\"pitch\":" << number(d.pitch)
      << ",\"roll\":" << number(d.roll) << ",\"model_category\":" << d.model_category
      << ",\"model_name\":" << quoted(d.model_name) << "}";
    return o.str();
}

// Keeps one inner list per model, empty or not, so that position i in the raw and in the
// arbitrated output belongs to the same model.
std::string lists_json(Array<Array_List<Detected_Object>> const& lists) {
    std::string out = "[";
    for (int i = 0; i < lists.size(); ++i) {
        out += i ? ",[" : "[";
        for (int j = 0; j < lists[i].count(); ++j)
            out += (j ? "," : "") + detection_json(lists[i][j]);
        out += "]";
    }
    return out + "]";
}

// Writes two digits per byte, high half first: the byte 175 becomes "af". The unsigned type
// matters, since a negative char shifted right would give a negative index. With size 0 the
// pointer is not read.
std::string hex(unsigned char const* bytes, int size) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Landmarks are printed as a count only. The thumbnail is written as hex, so its text is twice
// "thumbnail_bytes" long, and it is an empty string when the thumbnail holds no data.
std::string face_json(Object const& face) {
    std::string out = "{\"detection\":" + detection_json(face.detection) + ",\"detection_by_yaw\":[";
    for (int s = 0; s < Object::yaw_sector_count; ++s)
        out += (s ? "," : "") + detection_json(face.detection_by_yaw[s]);
    out += "],\"landmarks\":" + std::to_string(face.landmarks.count()) +
           ",\"thumbnail_bytes\":" + std::to_string(face.thumbnail.data_size()) + ",\"thumbnail\":\"" +
           hex(face.thumbnail.data(), face.thumbnail.data_size()) + "\"" +
           ",\"track_id\":" + std::to_string(face.tracked_object.track_id) +
           ",\"id\":" + std::to_string(face.id) + "}";
    return out;
}

// Splits at commas and converts with std::stoi, which throws on an item that does not start with a
// number. A trailing comma adds no item: "3,4," gives {3, 4}.
std::vector<int> int_list(std::string const& text) {
    std::vector<int> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::stoi(item));
    return out;
}

// Runs the complete search first, then repeats its pyramid and search steps by hand for the raw
// and arbitrated lists, and prints everything as one JSON object. Missing arguments return 2;
// option errors are thrown and reported by main.
int run(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: detection_probe MODELS_DIR IMAGE.pgm [options]\n";
        return 2;
    }
    std::string const models_dir = argv[1];
    std::string const image_path = argv[2];
    // Options write straight into this object, so whatever is not given on the command line keeps
    // the default of detection_parameters_t.
    detection_parameters_t p;
    int group = Detection_Model_Manager::GROUP_FACE;
    // no_level_limit marks that "--max-level" was not given; the end level of the search region is
    // then left as its constructor set it.
    int min_level = 0, max_level = no_level_limit, lpo = 4, repeat = 1;
    bool dump_levels = false, faces_only = false;
    std::vector<int> region, enabled;
    for (int i = 3; i < argc; ++i) {
        std::string const a = argv[i];
        // Returns the argument that follows the option and advances i past it. The value is taken
        // as it stands, so a negative number is accepted, and an option at the very end of the
        // line throws.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--group")
            group = std::stoi(value());
        else if (a == "--min-level")
            min_level = std::stoi(value());
        else if (a == "--max-level")
            max_level = std::stoi(value());
        else if (a == "--lpo")
            lpo = std::stoi(value());
        else if (a == "--region")
            region = int_list(value());
        else if (a == "--pre-pose")
            p.pre_pose_threshold = std::stof(value());
        else if (a == "--user-threshold")
            p.user_threshold = std::stof(value());
        else if (a == "--threads")
            p.num_threads = std::stoi(value());
        else if (a == "--tdsc")
            p.use_tdsc = true;
        else if (a == "--tdsc-levels")
            p.tdsc_levels = std::stoi(value());
        else if (a == "--tdsc-threshold")
            p.tdsc_threshold = std::stof(value());
        else if (a == "--c2f")
            p.use_c2f = true;
        else if (a == "--c2f-levels")
            p.c2f_levels = std::stoi(value());
        else if (a == "--c2f-radius")
            p.c2f_radius = std::stoi(value());
        else if (a == "--enable")
            enabled = int_list(value());
        else if (a == "--thumbnails")
            p.extract_thumbnails = true;
        else if (a == "--dump-levels")
            dump_levels = true;
        else if (a == "--faces-only")
            faces_only = true;
        else if (a == "--repeat")
            repeat = std::stoi(value());
        else
            throw std::runtime_error("unknown option " + a);
    }
    // This assignment replaces the whole search region, so the end level and the rectangle have to
    // be set after it.
    p.search_region = Pyramid_Search_Region(min_level, lpo);
    if (max_level != no_level_limit) p.search_region.set_end_level(max_level);
    // The rectangle is set only from exactly four values, in the order X, Y, width, height.
    // Without "--region" the list is empty and the region keeps its constructed extent until
    // restrict fits it to the image.
    if (region.size() == 4)
        p.search_region.set_region(Rect_Generic<int>{region[0], region[1], region[2], region[3]});

    Detection_Model_Manager& manager = Detection_Model_Manager::instance(models_dir, "detection");
    Detection_Model_Set set = manager.get_models(group);
    // Without "--enable" the set stays as the manager returned it. Otherwise every flag starts
    // false and the listed positions of set.models are switched on: "0,2" with four models gives
    // true, false, true, false. Positions outside the set are skipped. The flags are applied
    // before the detector is constructed from the set.
    if (!enabled.empty()) {
        Array<bool> flags(set.models.size());
        flags.fill(false);
        for (int i : enabled)
            if (i >= 0 && i < flags.size()) flags[i] = true;
        set.set_enabled(flags);
    }
    Byte_Matrix const plane = read_pgm(image_path);
    Image::byte_channel_list planes;
    planes.append(plane);
    boost::shared_ptr<Image> const image = Image::from_byte_channels(planes, GRAY);

    Detector detector(set);
    // Each round replaces the faces of the one before, so only the last round is printed. All
    // rounds share one detector, which is what makes its allocation count tell whether level
    // buffers are reused.
    Array_List<Object> faces;
    for (int r = 0; r < repeat; ++r)
        faces = detector.search_image(image, p);

    // The raw and arbitrated lists come from the searcher over the pyramid the detector builds.
    auto lists = [&](bool arbitrate) {
        // Works on a copy because restrict changes the search region. p keeps the region as
        // requested, and the level dump below starts from it again.
        detection_parameters_t q = p;
        q.use_arbitation = arbitrate;
        auto const [w, h] = detector.model_set.get_min_window();
        q.search_region.restrict(image->get_rect(), w, h, q.adaptive_min_size, q.adaptive_max_size);
        // The early result still has one empty list per model, so the output keeps its shape. It
        // also avoids building a pyramid for an empty region. Both return statements must have the
        // same type, as the lambda's return type is deduced from them.
        if (faces_only || q.search_region.level_region().region.is_empty())
            return Array<Array_List<Detected_Object>>(detector.model_set.get_models().size());
        // The searcher reads the pyramid, so the build comes first and the image is released only
        // after the search has returned its lists.
        detector.wavelet_pyramid.build(image, q.search_region);
        Array<Array_List<Detected_Object>> result = detector.searcher.search(detector.wavelet_pyramid, q);
        detector.wavelet_pyramid.image_pyramid().release_image();
        return result;
    };
    // Both calls start from the same parameters and differ only in use_arbitation, so differences
    // between the two lists come from arbitration alone.
    Array<Array_List<Detected_Object>> const raw = lists(false);
    Array<Array_List<Detected_Object>> const arbitrated = lists(true);

    std::string names = "[", info = "[";
    Array<Detection_Model const*> const& models = detector.model_set.get_models();
    // Names and descriptions are built in the same order, so entry i of "models" and entry i of
    // "model_info" describe the same model.
    for (int i = 0; i < models.size(); ++i) {
        Detection_Model const& m = *models[i];
        names += (i ? "," : "") + quoted(m.object_name);
        info += std::string(i ? "," : "") + "{\"window\":[" + std::to_string(m.window_width) + "," +
                std::to_string(m.window_height) + "],\"confidence_offset\":" + number(m.confidence_offset) +
                ",\"confidence_scale\":" + number(m.confidence_scale) + ",\"center_offset\":[" +
                number(m.center_offset_x) + "," + number(m.center_offset_y) +
                "],\"initial_lpf\":" + std::to_string(m.initial_lpf) +
                ",\"down_lpf\":" + std::to_string(m.down_lpf) +
                ",\"coarse\":" + (m.is_zero_roll_detector ? "true" : "false") + ",\"stages\":[";
        // end() is included and start() may differ from 0, hence the comparison with start() for
        // the separator. The position in the printed list counts from 0 in any case.
        for (int st = m.stages.start(); st <= m.stages.end(); ++st) {
            Stage_Model const& stage = m.stages[st];
            info += std::string(st > m.stages.start() ? "," : "") +
                    "{\"sampling\":" + std::to_string(stage.sampling) +
                    ",\"normalized\":" + (stage.normalized ? "true" : "false") +
                    ",\"threshold\":" + number(stage.ll_threshold) + ",\"scale\":" + number(stage.ll_scale) +
                    ",\"region\":[" + std::to_string(stage.region.x) + "," + std::to_string(stage.region.y) +
                    "," + std::to_string(stage.region.width) + "," + std::to_string(stage.region.height) +
                    "]}";
        }
        info += "]}";
    }
    names += "]";
    info += "]";
    // The pose model's printed form; seven digits keep every table element within its 10-character field.
    std::ostringstream pose;
    pose.precision(7);
    // A set without a pose model leaves the text empty, and "pose_model" is still printed, as an
    // empty string.
    if (detector.model_set.pose_model) pose << *detector.model_set.pose_model;
    // The level range and the allocation count are read after the extra searches and before the
    // level dump. The count therefore includes the pyramid builds of the raw and arbitrated lists
    // unless "--faces-only" skipped them, and not the build made for "--dump-levels".
    std::cout << "{\"models\":" << names << ",\"model_info\":" << info
              << ",\"pose_model\":" << quoted(pose.str())
              << ",\"first_level\":" << detector.wavelet_pyramid.first_level()
              << ",\"last_level\":" << detector.wavelet_pyramid.last_level() << ",\"level_allocations\":"
              << detector.wavelet_pyramid.image_pyramid().statistics().level_allocations
              << ",\"raw\":" << lists_json(raw) << ",\"arbitrated\":" << lists_json(arbitrated)
              << ",\"faces\":[";
    for (int i = 0; i < faces.count(); ++i)
        std::cout << (i ? "," : "") << face_json(faces[i]);
    std::cout << "]";
    // The object is still open here, so "levels" can be added as a last member. Without the option
    // the key is absent, not an empty list.
    if (dump_levels) {
        // Every level matrix of the image pyramid, rows first, over its whole rectangle.
        detection_parameters_t q = p;
        // The pyramid is built again because the earlier steps released its image. Restricting a
        // fresh copy of p in the same way as for the lists gives the same region, so the dumped
        // levels match those searched.
        auto const [w, h] = detector.model_set.get_min_window();
        q.search_region.restrict(image->get_rect(), w, h, q.adaptive_min_size, q.adaptive_max_size);
        detector.wavelet_pyramid.build(image, q.search_region);
        Image_Pyramid& pyramid = detector.wavelet_pyramid.image_pyramid();
        std::cout << ",\"levels\":[";
        // Both level limits are included. The first level need not be 0, so each entry carries its
        // own level number.
        for (int k = pyramid.first_level(); k <= pyramid.last_level(); ++k) {
            Float_Matrix const m = pyramid.get_level_matrix(k);
            Rect_Generic<int> const r = m.get_rect();
            std::cout << (k > pyramid.first_level() ? "," : "") << "{\"level\":" << k << ",\"rect\":[" << r.x
                      << "," << r.y << "," << r.width << "," << r.height << "],\"values\":[";
            // Coordinates start at the rectangle's origin, not at 0, and the matrix takes the row
            // first. The values form one flat list: for the rectangle 4,2,3,2 the value at x 5, y
            // 3 has index (3 - 2) * 3 + (5 - 4) = 4.
            for (int y = r.y; y <= r.last_y(); ++y)
                for (int x = r.x; x <= r.last_x(); ++x)
                    std::cout << ((x == r.x && y == r.y) ? "" : ",") << number(m(y, x));
            std::cout << "]}";
        }
        std::cout << "]";
        // Released only after the loop has read the last level.
        pyramid.release_image();
    }
    std::cout << "}\n";
    return 0;
}

} // namespace

// Turns exceptions derived from std::exception into a message on stderr and status 1, so a calling
// script can tell a failed run from wrong usage, which gives 2.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (std::exception const& e) {
        std::cerr << "detection_probe: " << e.what() << "\n";
        return 1;
    }
}
