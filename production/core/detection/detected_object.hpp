#pragma once

// One detection: a face, a head or a facial landmark found by one detection model, held as the centre of
// the model's window in image pixels, the window's size and scale, two scores, the pose angles and the
// model's name and category. Search creates detections, arbitration merges them, pose determination and
// the landmark detector refine them, and face records keep them.
//
// Beside the fields and the dictionary form, this unit holds the geometry everything downstream uses: the
// yaw-corrected face centre, the corners of the rotated window, the face boundary polygon, the upright
// face crop out of an image (the source of thumbnails) and the quality score that ranks faces.
//
// Geometry: x grows to the right and y downwards, angles are in degrees, and the window is drawn rotated
// by -roll about its centre, so a crop taken at angle -roll shows the face upright. Only pitch 0 is
// supported by to_vertices, get_boundary and scaled_and_rotated_image; any other pitch (NaN included)
// raises ERR_UNIMPLEMENTED before anything is made. Every other operation takes any float, NaN and
// infinities included, without an undefined conversion.
//
// A detection is a plain value; copies are full copies, name included. Apart from the constructors and
// set_model_name nothing changes it, so any number of threads may read one detection at once.

#include <iosfwd>
#include <string>

#include "core/general/io/data_dictionary.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/matrix.hpp"
#include "core/types/rect.hpp"

class Detection_Model;

class Detected_Object {
  public:
    // The detection window of the geometry, at scale 1: get_window_size, get_shifted_position,
    // get_boundary and scaled_and_rotated_image use it, not the width and height fields.
    static constexpr int window_width = 32;
    static constexpr int window_height = 40;

    Detected_Object() = default;
    // Reads "x", "y", "confidence", "log_likelihood", "scale_factor", "width", "height", "model_name",
    // "yaw", "pitch", "roll" and "model_category" in that order; every key is required (ERR_KEY_NOT_FOUND,
    // ERR_INVALID_VALUE_TYPE from the dictionary) and the category text must name a category
    // (ERR_UNIMPLEMENTED). source_model stays empty.
    explicit Detected_Object(Data_Dictionary const& dictionary);
    Detected_Object(Detected_Object const&) = default;
    Detected_Object& operator=(Detected_Object const&) = default;
    virtual ~Detected_Object() = default;

    // The keys above in that order; the category as its text. source_model is never written.
    virtual Data_Dictionary to_data_dictionary() const;

    // Sets model_category from the name (model_category_from_model_name), then the name.
    void set_model_name(std::string const& name);

    // (32 x scale_factor, 40 x scale_factor).
    Point_Generic<float> get_window_size() const;
    // (k, 0.05): the sideways and downward shift of the face centre against the yaw, as fractions of the
    // window width and height.
    Point_Generic<float> get_shift_fraction() const;
    // The face centre corrected for yaw: (x + k x 32 s, y + 40 s x 0.05), s the scale factor.
    Point_Generic<float> get_shifted_position() const;
    // The corners of a window of w x h at scale_factor, centred on (x, y) and rotated by -roll: top-left,
    // top-right, bottom-right, bottom-left of the upright window.
    Array<Point_Generic<float>> to_vertices(int w, int h) const;
    // The face outline: the 32 x 40 window shrunk, resized in height and shifted for the yaw (style 0 keeps
    // the height, style 1 cuts it), with a fifth point on the turned side when the yaw reaches 5 degrees
    // and profile_extent is at least 0.002.
    Array<Point_Generic<float>> get_boundary(bool bounding_box_style, float profile_extent) const;
    // The last step of get_boundary, on the four corners of a window (top-left, top-right, bottom-right,
    // bottom-left of the upright window): the factor is halved and clamped to 0..1; below 0.001, or for an
    // absolute yaw below 5 degrees, the corners come back unchanged (the same array). Otherwise five new
    // points: the side towards which the face turns is drawn in and pointed, by a share growing with
    // sqrt((|yaw| - 5) / 70) up to a yaw of 75.
    static Array<Point_Generic<float>> boundary_from_vertices(Array<Point_Generic<float>> const& vertices,
                                                              float yaw, float profile_extent);
    // The crop window (upright when rotate is set, else the boundary's bounding box), enlarged by margin,
    // centred on the shifted position and scaled to output_width x output_height (either one below 1 is
    // derived from the other with equal scales; both below 1 keep the crop size), one new plane per input
    // plane. A crop size that is not finite or leaves the 32-bit range raises ERR_UNIMPLEMENTED before any
    // plane is made.
    Array_List<Byte_Matrix> scaled_and_rotated_image(Array_List<Byte_Matrix> const& planes, float margin,
                                                     bool rotate, int output_width, int output_height) const;

    int model_category = 0;
    float x = 0.0f;
    float y = 0.0f;
    float confidence = 0.0f;
    float log_likelihood = 0.0f;
    int width = -1;
    int height = -1;
    float scale_factor = 0.0f;
    // The model whose search produced the detection; not owned, never serialised or printed.
    Detection_Model const* source_model = nullptr;
    std::string model_name;
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;
};

// One line: "detected_object [(x, y) pose: (y=.., p=.., r=..) conf: .. ll: .. scale_factor: ..
// model_name: .. window: (w x h) category: <text>]" and a line end, in the stream's default formatting.
std::ostream& operator<<(std::ostream& os, Detected_Object const& object);

// A new four-point window outline: the outline moved by x_offset times the mean length of its sides 0-1 and
// 3-2 along the direction from corner 0 to 1, and by y_offset times the mean of its sides 0-3 and 1-2 along
// the direction from corner 0 to 3, so the offset turns with the outline. (0, 0) leaves every point as it
// is.
Array<Point_Generic<float>> offset_polygon(Array<Point_Generic<float>> const& outline, double x_offset,
                                           double y_offset);

namespace object_array_manipulation {

// The quality that ranks faces, -1 for a rejected one: rejected when the yaw limit is on and |yaw| is not
// below max_abs_yaw, when the size level 4 log2(scale_factor) lies below min_size_level, or when
// confidence + confidence_offset lies below min_confidence; otherwise
//   size_weight x 2^((level - min_size_level) / 4) + confidence_weight x (1 - min_confidence + confidence
//   + confidence_offset).
struct quality_options {
    float max_abs_yaw = 90.0f;
    bool use_yaw_limit = false;
    float min_size_level = 0.0f;
    float size_weight = 0.0f;
    float min_confidence = 0.0f;
    float confidence_weight = 0.0f;
    float confidence_offset = 0.0f;
};
float compute_quality(Detected_Object const& object, quality_options const& options);
// The same, positional.
float compute_quality(Detected_Object const& object, float max_abs_yaw, bool use_yaw_limit,
                      float min_size_level, float size_weight, float min_confidence, float confidence_weight,
                      float confidence_offset);

} // namespace object_array_manipulation
