// Prints the face library's detection model catalogue as one JSON document on standard output:
//   {"detection_registry": {"count", "capacity", "records": [...]},
//    "pose_registry": {"count", "capacity", "records": [...]}}
// Every field of every record, stages in order, codes as numbers beside their printed names, floats in
// their shortest round-trip form. Before printing, every record is looked up by its object name and must
// come back at its own address; the program exits with 1 when one does not.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>

#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/detection/models/pose_model_meta_data.hpp"
#include "core/general/exception.hpp"
#include "core/image_transformation/lighting_correction.hpp"
#include "core/image_transformation/wavelets.hpp"
#include "core/types/image.hpp"
#include "json_text.hpp"

namespace {

using json_text::number;
using json_text::quoted;

// Only integers go in, so std::to_string yields valid JSON numbers.
std::string rect(Rect_Generic<int> const& r) {
    return "{\"x\": " + std::to_string(r.x) + ", \"y\": " + std::to_string(r.y) +
           ", \"width\": " + std::to_string(r.width) + ", \"height\": " + std::to_string(r.height) + "}";
}

// Writes two members for one code, the number and then its name under the key with "_name" added.
// The key "color" gives "color" and "color_name". There are no braces and no trailing comma, so
// the caller places the separators.
std::string code(char const* key, int value, char const* name) {
    return quoted(key) + ": " + std::to_string(value) + ", " + quoted(std::string(key) + "_name") + ": " +
           quoted(name);
}

// Writes one stage as a single object without a line break or comma after it; print_record
// separates the stages.
void print_stage(std::ostream& os, Detection_Model_Meta_Data::stage_meta_data_t const& s) {
    os << "{\"number\": " << s.number << ", \"region\": " << rect(s.region)
       << ", \"correction_region\": " << rect(s.correction_region) << ", "
       << code("color", s.color, color_space_name(s.color)) << ", "
       << code("lighting_correction", s.lighting_correction,
               lighting_correction_type_name(s.lighting_correction))
       << ", \"wavelet_levels\": " << s.wavelet_levels << ", "
       << code("wavelet", s.wavelet, wavelet_type_name(s.wavelet)) << ", "
       << code("sampling", s.sampling, sampling_kind_name(s.sampling))
       << ", \"normalized\": " << (s.normalized ? "true" : "false")
       << ", \"normalization\": " << s.normalization << ", \"ll_scale\": " << number(s.ll_scale)
       << ", \"ll_threshold\": " << number(s.ll_threshold) << "}";
}

void print_record(std::ostream& os, Detection_Model_Meta_Data const& r) {
    // These two are computed from the record by its own functions rather than read from a field,
    // and are printed beside the stored values.
    int const unnormalized = Detection_Model_Meta_Data::max_unnormalized_sampling(r);
    int const normalized = Detection_Model_Meta_Data::max_normalized_sampling(r);
    os << "    {\"name\": " << quoted(r.name) << ", \"version\": " << quoted(r.version)
       << ", \"family\": " << quoted(r.family)
       << ",\n     \"confidence_offset\": " << number(r.confidence_offset)
       << ", \"confidence_scale\": " << number(r.confidence_scale)
       << ", \"center_offset_x\": " << number(r.center_offset_x)
       << ", \"center_offset_y\": " << number(r.center_offset_y) << ", \"window\": " << rect(r.window)
       << ",\n     " << code("initial_lpf", r.initial_lpf, lpf_variance_name(r.initial_lpf)) << ", "
       << code("down_lpf", r.down_lpf, lpf_variance_name(r.down_lpf)) << ",\n     "
       << code("max_unnormalized_sampling", unnormalized, sampling_kind_name(unnormalized)) << ", "
       << code("max_normalized_sampling", normalized, sampling_kind_name(normalized))
       << ",\n     \"stage_capacity\": " << r.stages.capacity() << ", \"stages\": [";
    // The separator goes before each stage except the first, so no comma is left at the end and a
    // record without stages gives an empty list.
    for (int i = 0; i < r.stages.count(); ++i) {
        os << (i ? ",\n       " : "\n       ");
        print_stage(os, r.stages[i]);
    }
    os << "]}";
}

// For integer elements only: std::to_string would cut floats to six decimals, which is why they
// have a function of their own below.
template <class T> std::string int_list(Array<T> const& a) {
    std::string out = "[";
    for (int i = 0; i < a.size(); ++i)
        out += (i ? ", " : "") + std::to_string(a[i]);
    return out + "]";
}

// Uses number so that each value can be read back exactly; 0.0000001 would come out of
// std::to_string as 0.000000.
std::string float_list(Array<float> const& a) {
    std::string out = "[";
    for (int i = 0; i < a.size(); ++i)
        out += (i ? ", " : "") + number(a[i]);
    return out + "]";
}

// Writes the bounds along with the cells, because a matrix need not start at index zero and a
// reader could not otherwise place the rows. The print argument turns one cell into JSON and must
// return a std::string, since the separator is joined to it with a plus.
template <class T, class Print> std::string matrix_rows(Matrix<T> const& m, Print print) {
    std::string out = "{\"x_start\": " + std::to_string(m.x_start()) +
                      ", \"x_end\": " + std::to_string(m.x_end()) +
                      ", \"y_start\": " + std::to_string(m.y_start()) +
                      ", \"y_end\": " + std::to_string(m.y_end()) + ", \"rows\": [";
    // Both ends are inclusive: bounds of -1 and 1 give three rows. An end below the start gives
    // none, and the list stays empty.
    for (int y = m.y_start(); y <= m.y_end(); ++y) {
        out += (y == m.y_start() ? "\n       [" : ",\n       [");
        // Cells are addressed row first, as m(y, x), so each inner list is one row running along
        // x.
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            out += (x == m.x_start() ? "" : ", ") + print(m(y, x));
        out += "]";
    }
    return out + "]}";
}

// Returns the whole regression as one object, with its keys in alphabetical order, so that
// print_pose can place all three under their own keys.
std::string regression(Pose_Model_Meta_Data::regression_meta_data_t const& b) {
    return "{\"constant_indices\": " + int_list(b.constant_indices) +
           ", \"default_value\": " + number(b.default_value) +
           ", \"denominator_constant\": " + number(b.denominator_constant) +
           ", \"denominator_indices\": " + int_list(b.denominator_indices) +
           ", \"max_value\": " + number(b.max_value) + ", \"min_value\": " + number(b.min_value) +
           ", \"numerator_indices\": " + int_list(b.numerator_indices) +
           ", \"parameters\": " + float_list(b.parameters) + "}";
}

// Writes one pose record without a trailing comma or line break, which main adds. The two scalar
// matrices and the matrix of points share matrix_rows and differ only in the cell printer: a point
// becomes a pair [x, y].
void print_pose(std::ostream& os, Pose_Model_Meta_Data const& r) {
    os << "    {\"name\": " << quoted(r.name) << ", \"version\": " << quoted(r.version)
       << ", \"family\": " << quoted(r.family) << ",\n     \"detector_names\": [";
    for (int k = 0; k < r.detector_names.size(); ++k)
        os << (k ? ", " : "") << "{\"name\": " << quoted(r.detector_names[k].name)
           << ", \"version\": " << quoted(r.detector_names[k].version) << "}";
    os << "],\n     \"average_overlap_ratio\": "
       << matrix_rows(r.average_overlap_ratio, [](float v) { return number(v); })
       << ",\n     \"face_roll_regression\": " << regression(r.face_roll_regression)
       << ",\n     \"face_yaw_regression\": " << regression(r.face_yaw_regression)
       << ",\n     \"landmark_yaw_regression\": " << regression(r.landmark_yaw_regression)
       << ",\n     \"positional_offsets\": "
       << matrix_rows(
              r.positional_offsets,
              [](Point_Generic<float> const& p) { return "[" + number(p.x) + ", " + number(p.y) + "]"; })
       << ",\n     \"scale_offsets\": " << matrix_rows(r.scale_offsets, [](float v) { return number(v); })
       << "}";
}

// Every record found by its object name at its own address.
bool lookups_agree() {
    // The flag is kept instead of returning at once, so that one run reports every record that
    // disagrees.
    bool ok = true;
    // Addresses are compared, so two records sharing a name and version would be caught: one
    // lookup cannot return both. The object name is the name and version joined by a dot.
    for (Detection_Model_Meta_Data* r : Detection_Model_Meta_Data::registry())
        if (Detection_Model_Meta_Data::from_object_name(r->name + "." + r->version) != r) {
            std::cerr << "lookup of " << r->name << "." << r->version << " gives another record\n";
            ok = false;
        }
    // The pose lookup returns a reference where the detection lookup returns a pointer, hence the
    // address taken here.
    for (Pose_Model_Meta_Data* r : Pose_Model_Meta_Data::registry())
        if (&Pose_Model_Meta_Data::from_object_name(r->name + "." + r->version) != r) {
            std::cerr << "lookup of " << r->name << "." << r->version << " gives another pose record\n";
            ok = false;
        }
    return ok;
}

} // namespace

// The lookups run before anything is printed, so a disagreement leaves standard output empty.
// Messages go to standard error and never mix with the JSON.
int main() {
    try {
        if (!lookups_agree()) return 1;
        std::ostream& os = std::cout;
        auto const& detection = Detection_Model_Meta_Data::registry();
        os << "{\"detection_registry\": {\"count\": " << detection.count()
           << ", \"capacity\": " << detection.capacity() << ", \"records\": [\n";
        for (int i = 0; i < detection.count(); ++i) {
            print_record(os, *detection[i]);
            // Here the comma follows the record, so it is left out after the last one; JSON allows
            // no trailing comma.
            os << (i + 1 < detection.count() ? ",\n" : "\n");
        }
        auto const& pose = Pose_Model_Meta_Data::registry();
        // Closes the detection list and its object before the pose registry opens beside it.
        os << "  ]},\n \"pose_registry\": {\"count\": " << pose.count()
           << ", \"capacity\": " << pose.capacity() << ", \"records\": [\n";
        for (int i = 0; i < pose.count(); ++i) {
            print_pose(os, *pose[i]);
            os << (i + 1 < pose.count() ? ",\n" : "\n");
        }
        os << "  ]}}\n";
        // Flushed before the stream is tested, so that a write error still waiting in the buffer,
        // such as a full disk, shows in the exit code.
        os.flush();
        return os ? 0 : 1;
    } catch (Exception const& e) {
        // An exception during printing can leave part of the document on standard output, so a
        // caller has to go by the exit code.
        std::cerr << e.what() << "\n";
        return 1;
    }
}
