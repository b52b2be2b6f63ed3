/*
 * Turns a detection's centre, scale, yaw and roll into the geometry used after detection, and
 * converts the record to and from a dictionary, a printed line and a quality score. One sideways
 * shift, computed from yaw and roll, feeds both the corrected face centre and the boundary, so the
 * two move the same way. The boundary runs in a fixed order: rotated corners, shrinking, height
 * change, offset, then an optional fifth point for a turned head. The upright crop builds on these
 * results and leaves the resampling to the image scaler. Only the constructor and the name setter
 * write fields; the rest computes fresh values from the current ones.
 */
#include "core/detection/detected_object.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

#include "core/detection/model_category.hpp"
#include "core/general/exception.hpp"
#include "core/image_transformation/image_scaler.hpp"
#include "core/types/quaternion.hpp"

namespace {

// The documented raise sites of this unit: messages name these lines.
constexpr int to_vertices_line = 72;
constexpr int scaled_and_rotated_image_line = 251;

double const pi = 4.0 * std::atan(1.0);

using point = Point_Generic<float>;

// Intermediate geometry is kept in double and rounded to float once, in narrow, so chained steps
// such as those in get_boundary don't add up float rounding.
struct dpoint {
    double x;
    double y;
};

dpoint wide(point p) {
    return {p.x, p.y};
}
point narrow(dpoint p) {
    return {float(p.x), float(p.y)};
}
double distance(point a, point b) {
    return std::hypot(double(a.x) - b.x, double(a.y) - b.y);
}
// A plain weighted sum that doesn't normalise. The callers here pass weights adding up to 1, which
// makes it an interpolation from a to b.
dpoint mix(double wa, dpoint a, double wb, dpoint b) {
    return {wa * a.x + wb * b.x, wa * a.y + wb * b.y};
}

// The sideways shift fraction k of a face with yaw Y and roll R.
float shift_fraction(float yaw, float roll) {
    float const ay = std::fabs(yaw), ar = std::fabs(roll);
    // The result has the opposite sign to yaw, so a negative yaw shifts the centre towards larger
    // x. The test order matters: beyond 60 degrees with any roll the factor is 0.3 whatever the
    // signs, so the next branch only sees yaws above 50 and up to 60.
    if (ay > 60.0f && ar > 0.0f) return (yaw / -90.0f) * 0.3f;
    if ((yaw > 50.0f && roll < 0.0f) || (yaw < -50.0f && roll > 0.0f)) {
        // Blends the factor from 0.6 down to 0.3. The cap of 19 limits u to 9, and 0.6 - 9/30 =
        // 0.3 meets the branch above. Yaw 55 with roll -10 gives t = 15, u = 5, a factor of about
        // 0.433 and k of about -0.265.
        float const t = std::min(ay - 50.0f + ar, 19.0f);
        float const u = std::max(t - 10.0f, 0.0f);
        return (yaw / -90.0f) * (0.6f - u / 30.0f);
    }
    return (yaw / -90.0f) * 0.6f;
}

// A crop side rounded half away from zero, or ERR_UNIMPLEMENTED when it has no 32-bit value with room for
// the work plane's border.
int crop_side(float side) {
    float const rounded = std::round(side);
    // std::round passes NaN and infinities through, so they are caught here, before a conversion
    // to int that would be undefined for them.
    if (!std::isfinite(rounded) || std::fabs(rounded) > float(std::numeric_limits<int>::max() - 8))
        raise_exception(ERR_UNIMPLEMENTED, "scaled_and_rotated_image", __FILE__, __LINE__,
                        "the crop size is not a finite 32-bit size");
    return int(rounded);
}

} // namespace

Detected_Object::Detected_Object(Data_Dictionary const& d) {
    d.get("x", x);
    d.get("y", y);
    d.get("confidence", confidence);
    d.get("log_likelihood", log_likelihood);
    d.get("scale_factor", scale_factor);
    d.get("width", width);
    d.get("height", height);
    d.get("model_name", model_name);
    d.get("yaw", yaw);
    d.get("pitch", pitch);
    d.get("roll", roll);
    // The category is taken from its own text, not derived again from model_name, so a stored
    // category that differs from the name's survives loading.
    std::string category;
    d.get("model_category", category);
    model_category = string_to_model_category(category);
}

// Writes the same twelve keys the constructor reads. As the constructor requires every key, a new
// field has to be added on both sides, and older dictionaries will then lack it.
Data_Dictionary Detected_Object::to_data_dictionary() const {
    Data_Dictionary d;
    d.set("x", x);
    d.set("y", y);
    d.set("confidence", confidence);
    d.set("log_likelihood", log_likelihood);
    d.set("scale_factor", scale_factor);
    d.set("width", width);
    d.set("height", height);
    d.set("model_name", model_name);
    d.set("yaw", yaw);
    d.set("pitch", pitch);
    d.set("roll", roll);
    d.set("model_category", std::string(model_category_to_string(model_category)));
    return d;
}

void Detected_Object::set_model_name(std::string const& name) {
    // Derived before the name is stored: if this raises, the old category and the old name both
    // stay.
    model_category = model_category_from_model_name(name);
    model_name = name;
}

Point_Generic<float> Detected_Object::get_window_size() const {
    return {float(window_width) * scale_factor, float(window_height) * scale_factor};
}

Point_Generic<float> Detected_Object::get_shift_fraction() const {
    return {shift_fraction(yaw, roll), 0.05f};
}

// With yaw -45, roll 0 and scale 2, k is 0.3, so the centre moves 0.3 x 64 = 19.2 pixels right and
// 80 x 0.05 = 4 pixels down.
Point_Generic<float> Detected_Object::get_shifted_position() const {
    float const k = shift_fraction(yaw, roll);
    float const s = scale_factor;
    return {x + k * (float(window_width) * s), y + float(window_height) * s * 0.05f};
}

Array<Point_Generic<float>> Detected_Object::to_vertices(int w, int h) const {
    if (pitch != 0.0f) raise_exception(ERR_UNIMPLEMENTED, "to_vertices", __FILE__, to_vertices_line);
    float const hw = float(w) * scale_factor * 0.5f;
    float const hh = float(h) * scale_factor * 0.5f;
    // With y pointing down, a positive roll turns the window counter-clockwise on screen. At roll
    // 90 and scale 1 the 32 x 40 window's top-left offset (-16, -20) becomes (-20, 16).
    double const theta = -double(roll) * pi / 180.0;
    double const c = std::cos(theta), s = std::sin(theta);
    point const offsets[4] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    Array<point> corners(4);
    for (int i = 0; i < 4; ++i) {
        double const a = offsets[i].x, b = offsets[i].y;
        corners[i] = narrow({x + c * a - s * b, y + s * a + c * b});
    }
    return corners;
}

Array<Point_Generic<float>> Detected_Object::get_boundary(bool bounding_box_style,
                                                          float profile_extent) const {
    Array<point> const p = to_vertices(window_width, window_height);
    double const k = shift_fraction(yaw, roll);

    // a is the downward shift as a fraction of the resized height, b the shrink factor of the
    // whole window, and c the further factor on its height. At scale 1 and yaw 0 the bounding box
    // style gives 25.6 x 32, cut to 25.6 x 25.6, then moved down by 3.84.
    double a, b, c;
    if (!bounding_box_style) {
        a = 0.05, b = 0.95, c = 1.0;
    } else if (std::fabs(yaw) > 18.0f) {
        a = 0.15, b = 0.7, c = 0.95;
    } else {
        a = 0.15, b = 0.8, c = 0.8;
    }

    // Shrink towards the mean of the corners.
    dpoint centre{0.0, 0.0};
    for (point const& q : p)
        centre = {centre.x + q.x, centre.y + q.y};
    centre = {centre.x / 4.0, centre.y / 4.0};
    // Writes through the const array handle into the corners to_vertices has just made, so no
    // caller's data changes.
    for (point& q : p) {
        double const r = std::hypot(q.x - centre.x, q.y - centre.y);
        double const angle = std::atan2(q.y - centre.y, q.x - centre.x);
        q = narrow({centre.x + b * r * std::cos(angle), centre.y + b * r * std::sin(angle)});
    }

    // Move the top and bottom edges along the sides by ext each.
    double const ll = distance(p[0], p[3]), lr = distance(p[2], p[1]);
    // Each edge moves by half the height change, which keeps the middle in place. For a height of
    // 32 and c = 0.8, ext is -3.2 and the new height is 25.6.
    double const ext = (c - 1.0) * ((ll + lr) * 0.5) * 0.5;
    double const ux0 = double(p[0].x) - p[3].x, uy0 = double(p[0].y) - p[3].y;
    double const un = std::hypot(ux0, uy0);
    dpoint const u{ux0 / un, uy0 / un};
    // Copies of the old corners are needed because each new corner is measured from the opposite
    // end of its side, and p[0] is overwritten before p[3] is computed.
    dpoint const q0 = wide(p[0]), q1 = wide(p[1]), q2 = wide(p[2]), q3 = wide(p[3]);
    p[0] = narrow({q3.x + (ll + ext) * u.x, q3.y + (ll + ext) * u.y});
    p[3] = narrow({q0.x - (ll + ext) * u.x, q0.y - (ll + ext) * u.y});
    p[1] = narrow({q2.x + (lr + ext) * u.x, q2.y + (lr + ext) * u.y});
    p[2] = narrow({q1.x - (lr + ext) * u.x, q1.y - (lr + ext) * u.y});

    return boundary_from_vertices(offset_polygon(p, k, a), yaw, profile_extent);
}

Array<Point_Generic<float>> Detected_Object::boundary_from_vertices(Array<Point_Generic<float>> const& p,
                                                                    float yaw, float profile_extent) {
    double v;
    if (profile_extent < 0.0f)
        v = 0.0;
    else if (profile_extent > 2.0f)
        v = 1.0;
    else
        v = double(profile_extent) * 0.5;
    double const ay = std::fabs(double(yaw));
    if (v < 0.001 || ay < 5.0) return p;

    dpoint const p0 = wide(p[0]), p1 = wide(p[1]), p2 = wide(p[2]), p3 = wide(p[3]);
    double const w = distance(p[1], p[0]);
    // For a rectangle the midpoint of one diagonal is the window centre, and along() walks from it
    // parallel to the top edge, so -w/2 and w/2 land on the middles of the left and right sides.
    dpoint const c{(p1.x + p3.x) * 0.5, (p1.y + p3.y) * 0.5};
    double const phi = std::atan2(p1.y - p0.y, p1.x - p0.x);
    auto along = [&](double a) { return dpoint{c.x + a * std::cos(phi), c.y + a * std::sin(phi)}; };
    // s is the share of the full profile shape: a yaw of 22.5 gives sqrt(17.5 / 70) = 0.5. At
    // exactly 5 degrees it is 0, so the fifth point lies on the side itself and the outline
    // doesn't jump when the point appears.
    double s;
    if (ay <= 5.0)
        s = 0.0;
    else if (ay >= 75.0)
        s = 1.0;
    else
        s = std::sqrt((ay - 5.0) * (1.0 / 70.0));

    Array<point> out(5);
    // A negative yaw reshapes the left side, any other the right. The two corners there slide
    // inwards by up to v of the width while the tip moves out by up to v x w. With v = 0.5, w = 32
    // and yaw -75 both distances are 16. The tip is inserted between those corners, so the points
    // still run round the outline in order.
    if (yaw < 0.0f) {
        dpoint const m = along(-w / 2.0), e = along(-(0.5 + v) * w);
        out[0] = narrow(mix(1.0 - s, p0, s, mix(1.0 - v, p0, v, p1)));
        out[1] = p[1];
        out[2] = p[2];
        out[3] = narrow(mix(1.0 - s, p3, s, mix(1.0 - v, p3, v, p2)));
        out[4] = narrow(mix(1.0 - s, m, s, e));
    } else {
        dpoint const m = along(w / 2.0), e = along((0.5 + v) * w);
        out[0] = p[0];
        out[1] = narrow(mix(1.0 - s, p1, s, mix(v, p0, 1.0 - v, p1)));
        out[2] = narrow(mix(1.0 - s, m, s, e));
        out[3] = narrow(mix(1.0 - s, p2, s, mix(v, p3, 1.0 - v, p2)));
        out[4] = p[3];
    }
    return out;
}

Array<Point_Generic<float>> offset_polygon(Array<Point_Generic<float>> const& p, double x_offset,
                                           double y_offset) {
    double const t = x_offset * 0.5 * (distance(p[1], p[0]) + distance(p[3], p[2]));
    double const u = 0.5 * y_offset * (distance(p[3], p[0]) + distance(p[2], p[1]));
    // The outline's turn, from its upward direction (corner 3 to corner 0).
    double const beta = std::atan2(double(p[0].y) - p[3].y, double(p[0].x) - p[3].x) - pi / 2.0;
    // Turns the shift (t, u) by beta. For an upright window the side from corner 3 to corner 0
    // points to -y, so beta is -pi and (dx, dy) is (-t, -u). Subtracting it below then moves the
    // outline right by t and down by u.
    double const dx = std::cos(beta) * t - std::sin(beta) * u;
    double const dy = std::sin(beta) * t + std::cos(beta) * u;
    Array<point> moved(p.size());
    for (int i = 0; i < p.size(); ++i)
        moved[i] = narrow({p[i].x - dx, p[i].y - dy});
    return moved;
}

Array_List<Byte_Matrix> Detected_Object::scaled_and_rotated_image(Array_List<Byte_Matrix> const& planes,
                                                                  float margin, bool rotate, int output_width,
                                                                  int output_height) const {
    if (pitch != 0.0f)
        raise_exception(ERR_UNIMPLEMENTED, "scaled_and_rotated_image", __FILE__,
                        scaled_and_rotated_image_line);

    float crop_w, crop_h, angle;
    if (rotate) {
        crop_w = float(window_width) * scale_factor;
        crop_h = float(window_height) * scale_factor;
        angle = -roll;
    } else {
        // A negative extent makes boundary_from_vertices return the four corners, so the box never
        // includes a profile tip.
        Array<point> const boundary = get_boundary(false, -1.0f);
        float min_x = boundary[0].x, max_x = boundary[0].x, min_y = boundary[0].y, max_y = boundary[0].y;
        for (point const& q : boundary) {
            min_x = std::min(min_x, q.x), max_x = std::max(max_x, q.x);
            min_y = std::min(min_y, q.y), max_y = std::max(max_y, q.y);
        }
        // The added 1 counts the pixels at both ends: from 10 to 41 is 32 pixels.
        crop_w = max_x - min_x + 1.0f;
        crop_h = max_y - min_y + 1.0f;
        angle = 0.0f;
    }
    // The margin is a share of the whole side, split over both ends: 0.25 turns 32 into 40, 4 more
    // on each side.
    crop_w *= 1.0f + margin;
    crop_h *= 1.0f + margin;
    point const centre = get_shifted_position();

    // With only one side given, its scale serves both axes and keeps the aspect ratio: a 32 x 40
    // crop with output_width 64 gets scale 2 and height 80. With both given, the scales may differ
    // and stretch the image.
    float out_w, out_h, sx, sy;
    if (output_width >= 1 && output_height >= 1) {
        out_w = float(output_width), out_h = float(output_height);
        sx = out_w / crop_w, sy = out_h / crop_h;
    } else if (output_width >= 1) {
        out_w = float(output_width);
        sx = sy = out_w / crop_w;
        out_h = crop_h * sx;
    } else if (output_height >= 1) {
        out_h = float(output_height);
        sx = sy = out_h / crop_h;
        out_w = crop_w * sy;
    } else {
        out_w = crop_w, out_h = crop_h;
        sx = sy = 1.0f;
    }
    int const wi = crop_side(out_w), hi = crop_side(out_h);

    Image_Scaler const scaler(2, 1);
    // The middle in pixel-index coordinates: 31.5 for a width of 64, whose columns run from 0 to
    // 63. The shifted face centre is mapped onto it.
    point const target{(out_w - 1.0f) * 0.5f, (out_h - 1.0f) * 0.5f};
    Array_List<Byte_Matrix> result(planes.count());
    for (Byte_Matrix const& plane : planes) {
        // The work plane has a border of two pixels round the wanted area, hence the origin at -2
        // and the 4 extra in each size. The border is dropped when the rows are copied out.
        Byte_Matrix const work(Rect_Generic<int>{-2, -2, wi + 4, hi + 4});
        scaler.rotate_and_scale(plane, centre, angle, point{sx, sy}, target, work);
        Byte_Matrix out(Rect_Generic<int>{0, 0, wi, hi});
        for (int r = 0; r < hi; ++r)
            std::copy(work.row(r), work.row(r) + wi, out.row(r));
        result.append(out);
    }
    return result;
}

std::ostream& operator<<(std::ostream& os, Detected_Object const& o) {
    // Prints the width and height fields, not the fixed 32 x 40 window, and std::endl flushes the
    // stream on each call.
    return os << "detected_object ["
              << "(" << o.x << ", " << o.y << ")"
              << " pose: " << Pose_Angles{o.yaw, o.pitch, o.roll} << " conf: " << o.confidence
              << " ll: " << o.log_likelihood << " scale_factor: " << o.scale_factor
              << " model_name: " << o.model_name << " window: "
              << "(" << o.width << " x " << o.height << ")"
              << " category: " << model_category_to_string(o.model_category) << "]" << std::endl;
}

namespace object_array_manipulation {

float compute_quality(Detected_Object const& o, quality_options const& q) {
    // Written as a negated "less than" so that a NaN yaw is rejected too when the limit is on.
    if (q.use_yaw_limit && !(std::fabs(o.yaw) < q.max_abs_yaw)) return -1.0f;
    float const level = 4.0f * std::log(o.scale_factor) / std::log(2.0f);
    if (level < q.min_size_level) return -1.0f;
    if (o.confidence + q.confidence_offset < q.min_confidence) return -1.0f;
    // The size term grows linearly with scale_factor: with a minimum level of 4, scale 4 has level
    // 8 and yields 2^1 = 2, and scale 8 yields 4. A detection exactly at a minimum gets that
    // term's full weight once, so with non-negative weights an accepted one never falls below the
    // -1 of a rejected one.
    return q.size_weight * std::pow(2.0f, (level - q.min_size_level) * 0.25f) +
           q.confidence_weight * (1.0f - q.min_confidence + o.confidence + q.confidence_offset);
}

float compute_quality(Detected_Object const& o, float max_abs_yaw, bool use_yaw_limit, float min_size_level,
                      float size_weight, float min_confidence, float confidence_weight,
                      float confidence_offset) {
    return compute_quality(o, quality_options{.max_abs_yaw = max_abs_yaw,
                                              .use_yaw_limit = use_yaw_limit,
                                              .min_size_level = min_size_level,
                                              .size_weight = size_weight,
                                              .min_confidence = min_confidence,
                                              .confidence_weight = confidence_weight,
                                              .confidence_offset = confidence_offset});
}

} // namespace object_array_manipulation
