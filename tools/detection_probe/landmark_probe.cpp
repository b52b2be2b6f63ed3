// landmark_probe: loads the landmark models of one folder, builds one face record from the command line
// and runs the landmark detector's steps on one 8-bit grey PGM image, printing as JSON the enabled models,
// the search regions, the searched level range, the raw (not arbitrated) and arbitrated hits per enabled
// model in patch coordinates, and the face after detect_landmarks. Used by the Python comparisons of the
// landmark search; not shipped.
//
//   landmark_probe MODELS_DIR IMAGE.pgm --face CX,CY,SCALE,YAW,ROLL --sectors K,K,...
//       [--max-yaw Y] [--min-confidence C] [--pose-landmarks] [--offset K,DX,DY,SCALE]...
//
// Each sector listed gets a detection at the face centre with the face's scale; "--offset" moves and
// rescales the detection of one sector.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../detection_catalogue/json_text.hpp"
#include "core/detection/landmark_detector.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/models/pose_model.hpp"
#include "core/types/image.hpp"
#include "read_pgm.hpp"

namespace {

using json_text::number;
using json_text::quoted;
using probe::read_pgm;

// Splits at commas and converts each item with std::stof, so "1,2.5" gives {1, 2.5} and an empty
// text gives an empty list. An item that does not start with a number, such as the gap in "1,,2",
// makes std::stof throw, and main turns that into exit status 1. The caller checks the length of
// the list.
std::vector<float> float_list(std::string const& text) {
    std::vector<float> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::stof(item));
    return out;
}

// Floats go through number() and not through the stream's own formatting, which would round them
// to six digits and hide small differences from the comparison.
std::string detection_json(Detected_Object const& d) {
    std::ostringstream o;
    o << "{\"x\":" << number(d.x) << ",\"y\":" << number(d.y)
      << ",\"scale_factor\":" << number(d.scale_factor) << ",\"confidence\":" << number(d.confidence)
      << ",\"log_likelihood\":" << number(d.log_likelihood) << ",\"width\":" << d.width
      << ",\"height\":" << d.height << ",\"yaw\":" << number(d.yaw) << ",\"roll\":" << number(d.roll)
      << ",\"model_category\":" << d.model_category << ",\"model_name\":" << quoted(d.model_name) << "}";
    return o.str();
}

// The outer position identifies the model, so a model without hits still prints its empty list.
// Two models with one hit in the second give [[],[{...}]].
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

// Prints origin and size, not two corners. An empty rectangle is printed with the values it holds,
// so a negative width or height can appear.
std::string rect_json(Rect_Generic<int> const& r) {
    return "[" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height) + "]";
}

// All yaw_sector_count sectors are printed, including those without a detection, so the index in
// "detection_by_yaw" is the sector number.
std::string face_json(Object const& face) {
    std::string out = "{\"detection\":" + detection_json(face.detection) + ",\"detection_by_yaw\":[";
    for (int s = 0; s < Object::yaw_sector_count; ++s)
        out += (s ? "," : "") + detection_json(face.detection_by_yaw[s]);
    out += "],\"landmarks\":[";
    for (int i = 0; i < face.landmarks.count(); ++i)
        out += (i ? "," : "") + detection_json(face.landmarks[i]);
    return out + "],\"used_landmark_pose_determination\":" +
           (face.used_landmark_pose_determination ? "true" : "false") + "}";
}

// Parses the options, builds the face, repeats the detector's steps one by one to expose their
// intermediate results, then calls detect_landmarks on a copy of the same face. Output is written
// in one statement at the end, so an exception thrown before it leaves stdout empty. Returns 2 for
// missing arguments and 0 on success; other errors are thrown to main.
int run(int argc, char** argv) {
    if (argc < 3) {
        std::cerr
            << "usage: landmark_probe MODELS_DIR IMAGE.pgm --face CX,CY,SCALE,YAW,ROLL --sectors K,...\n";
        return 2;
    }
    Landmark_Detector::parameters_t p;
    p.enabled = true;
    std::vector<float> face_values, sectors;
    std::vector<std::vector<float>> offsets;
    for (int i = 3; i < argc; ++i) {
        std::string const a = argv[i];
        // Takes the argument after the current option and moves the loop index onto it, so the
        // loop's own increment then lands on the next option. It must be called exactly once per
        // option that has a value, and not at all for a flag such as "--pose-landmarks".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--face")
            face_values = float_list(value());
        else if (a == "--sectors")
            sectors = float_list(value());
        else if (a == "--max-yaw")
            p.max_yaw = std::stof(value());
        else if (a == "--min-confidence")
            p.min_confidence = std::stof(value());
        else if (a == "--pose-landmarks")
            p.use_landmark_pose_determination = true;
        else if (a == "--offset")
            offsets.push_back(float_list(value()));
        else
            throw std::runtime_error("unknown option " + a);
    }
    // Checked after the loop so that options may come in any order. An absent "--face" leaves the
    // list empty and is refused here too.
    if (face_values.size() != 5) throw std::runtime_error("--face needs CX,CY,SCALE,YAW,ROLL");

    Object face;
    face.detection.x = face_values[0], face.detection.y = face_values[1];
    face.detection.scale_factor = face_values[2], face.detection.yaw = face_values[3];
    face.detection.roll = face_values[4], face.detection.confidence = 1.0f;
    face.detection.set_model_name("face-arbitrated");
    // Sector numbers were read as floats by the shared list parser, so they are cut to int for the
    // index. Position, scale and yaw come from the face; the other fields, roll and confidence
    // among them, keep the values the Object was created with.
    for (float k : sectors) {
        Detected_Object& d = face.detection_by_yaw[int(k)];
        d.model_category = 2, d.x = face.detection.x, d.y = face.detection.y;
        d.scale_factor = face.detection.scale_factor, d.yaw = face.detection.yaw;
    }
    // Runs after the sector loop, which assigns position and scale and would overwrite the
    // offsets. DX and DY are added while SCALE replaces: a face at 100,80 with "--offset
    // 3,5,-4,2.5" puts sector 3 at 105,76 with scale 2.5, provided sector 3 was listed in
    // "--sectors". Repeated offsets of one sector add up, and the last SCALE stays.
    for (auto const& o : offsets) {
        if (o.size() != 4) throw std::runtime_error("--offset needs K,DX,DY,SCALE");
        Detected_Object& d = face.detection_by_yaw[int(o[0])];
        d.x += o[1], d.y += o[2], d.scale_factor = o[3];
    }

    Byte_Matrix const plane = read_pgm(argv[2]);
    Image::byte_channel_list planes;
    planes.append(plane);
    boost::shared_ptr<Image> const image = Image::from_byte_channels(planes, GRAY);

    Detection_Model_Manager& manager = Detection_Model_Manager::instance(argv[1], "detection");
    Landmark_Detector detector(manager.get_models(Detection_Model_Manager::GROUP_LANDMARKS));

    // The steps of detect_landmarks up to the search, with the search run once without arbitration.
    Array<bool> const flags = Landmark_Detector::select_yaw_sectors(face, p);
    // The mask has to be set before the model list, the smallest window and the searches below are
    // taken from this set. The same flags also go to the patch and the regions, which keeps the
    // three steps in agreement.
    detector.model_set.set_enabled(Landmark_Detector::get_model_mask(flags));
    // The patch is extracted with the face roll negated. Regions, the fitted rectangle and the
    // hits refer to this patch and not to the input image.
    boost::shared_ptr<Image> const patch =
        Landmark_Detector::extract_face_region(image, face, flags, -face.detection.roll);
    Array_List<Pyramid_Search_Region> const regions =
        Landmark_Detector::build_search_regions(Landmark_Parameters(), flags, face);

    std::string names = "[", info = "[", region_text = "[";
    Array<Detection_Model const*> const& models = detector.model_set.get_models();
    for (int i = 0; i < models.size(); ++i) {
        Detection_Model const& m = *models[i];
        names += (i ? "," : "") + quoted(m.object_name);
        // The explicit std::string is needed because the separator and the text after it are both
        // character pointers, which + cannot join.
        info += std::string(i ? "," : "") + "{\"window\":[" + std::to_string(m.window_width) + "," +
                std::to_string(m.window_height) + "],\"confidence_offset\":" + number(m.confidence_offset) +
                ",\"confidence_scale\":" + number(m.confidence_scale) + ",\"center_offset\":[" +
                number(m.center_offset_x) + "," + number(m.center_offset_y) + "],\"stages\":[";
        // Stages are a ranged array: start() need not be 0 and end() is included. The separator
        // therefore compares with start() and not with 0.
        for (int st = m.stages.start(); st <= m.stages.end(); ++st) {
            Stage_Model const& stage = m.stages[st];
            info += std::string(st > m.stages.start() ? "," : "") +
                    "{\"sampling\":" + std::to_string(stage.sampling) +
                    ",\"scale\":" + number(stage.ll_scale) + ",\"region\":" + rect_json(stage.region) + "}";
        }
        info += "]}";
    }
    for (int i = 0; i < regions.count(); ++i)
        region_text += std::string(i ? "," : "") +
                       "{\"rect\":" + rect_json(regions[i].level_region().region) +
                       ",\"start\":" + std::to_string(regions[i].start_level()) +
                       ",\"end\":" + std::to_string(regions[i].end_level()) + "}";
    names += "]";
    info += "]";
    region_text += "]";

    // These starting values are what gets printed when no region was built: no raw lists, a
    // rectangle of negative size and the empty level range 0 to -1.
    Array<Array_List<Detected_Object>> raw(0);
    Rect_Generic<int> fitted{0, 0, -1, -1};
    int first_level = 0, last_level = -1;
    if (regions.count() > 0) {
        detection_parameters_t q;
        // lowest() is the most negative finite float, so the threshold lies below every other
        // finite score. min() would not do, as for floats it is the smallest positive normal
        // value.
        q.pre_pose_threshold = std::numeric_limits<float>::lowest();
        q.use_arbitation = false;
        // One pyramid serves all regions, so its extent comes from all of them merged, starting
        // from the first. The search below still receives the separate regions.
        Pyramid_Search_Region merged = regions[0];
        for (Pyramid_Search_Region const& r : regions)
            merged.merge(r);
        auto const [w, h] = detector.model_set.get_min_window();
        merged.restrict(patch->get_rect(), w, h, 0.0f, 1.0f);
        q.search_region = merged;
        fitted = merged.level_region().region;
        // When nothing is left after the restriction, the pyramid is not built and the raw lists
        // stay empty. The level range is read straight after the build, before the later searches
        // use the same detector again.
        if (!fitted.is_empty()) {
            detector.wavelet_pyramid.build(patch, q.search_region);
            first_level = detector.wavelet_pyramid.first_level();
            last_level = detector.wavelet_pyramid.last_level();
            raw = detector.searcher.search_multiple_regions(detector.wavelet_pyramid, q, regions);
            detector.wavelet_pyramid.image_pyramid().release_image();
        }
    }
    Array<Array_List<Detected_Object>> const arbitrated =
        regions.count() > 0 ? detector.search_regions(patch, regions) : Array<Array_List<Detected_Object>>(0);

    // detect_landmarks changes the object it is given, so it works on a copy and the face built
    // from the command line can be printed beside the result.
    Object result = face;
    detector.detect_landmarks(image, p, result);

    std::ostringstream pose;
    pose.precision(7);
    if (detector.model_set.pose_model) pose << *detector.model_set.pose_model;
    std::cout << "{\"models\":" << names << ",\"model_info\":" << info
              << ",\"pose_model\":" << quoted(pose.str()) << ",\"patch\":" << rect_json(patch->get_rect())
              << ",\"regions\":" << region_text << ",\"fitted\":" << rect_json(fitted)
              << ",\"first_level\":" << first_level << ",\"last_level\":" << last_level
              << ",\"raw\":" << lists_json(raw) << ",\"arbitrated\":" << lists_json(arbitrated)
              << ",\"face\":" << face_json(face) << ",\"result\":" << face_json(result) << "}\n";
    return 0;
}

} // namespace

// Errors from the option parsing, including those std::stof throws, end here as one line on stderr
// and status 1. That keeps them apart from status 2, which run returns for missing arguments.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (std::exception const& e) {
        std::cerr << "landmark_probe: " << e.what() << "\n";
        return 1;
    }
}
