/*
 * Keeps the best few pictures of a tracked face. For a track's newest object,
 * capture_visual_instance has capture_quality score the face in the current image, with a penalty
 * if its enlarged outline leaves the frame. While there is room the crop from make_instance_image
 * is stored at once; after that a new picture must beat the weakest one kept. The image passed in
 * has to be the frame of the track's newest object, since the window is taken from that object.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "core/detection/detected_object.hpp"
#include "core/detection/polygon.hpp"
#include "core/tracking/lattice.hpp"
#include "core/types/image.hpp"
#include "core/types/image_raw_io.hpp"

namespace {

// The face outline is enlarged by this about its centre before its visible share is measured; a share
// below the limit scores the face by the penalty factor.
constexpr float outline_enlargement = 1.682f;
constexpr float visibility_limit = 0.99f;
constexpr float penalty_factor = 0.1f;
constexpr float crop_margin = 0.1f;
constexpr int crop_height = 64;

// Frees the raw image on leaving the scope, also when the encoder throws. Don't copy it: every
// copy would free the same buffer.
struct raw_buffer_release {
    vmk_raw_image_type raw;
    ~raw_buffer_release() { vmk_raw_image_free(raw); }
};

// The track must hold at least one object; capture_visual_instance checks this before scoring. The
// reference points into that object and is valid no longer than it.
Tracked_Object const& newest_window(Lattice_Track const& track) {
    return track.objects.tail()->value->object.tracked_object;
}

float length(float dx, float dy) {
    return std::sqrt(dx * dx + dy * dy);
}

} // namespace

float capture_quality(Lattice_Track const& track, boost::shared_ptr<Image> const& image,
                      Tracker::settings_t settings) {
    Tracked_Object const& w = newest_window(track);
    Tracker::instance_params_t const& p = settings.instance_params;
    float q = object_array_manipulation::compute_quality(
        w, {.max_abs_yaw = p.max_yaw,
            .use_yaw_limit = p.limit_yaw,
            .min_size_level = p.min_scale_level,
            .size_weight = p.scale_weight,
            .min_confidence = p.min_instance_weight,
            .confidence_weight = p.confidence_weight,
            .confidence_offset = settings.cutoff_params.confidence_offset});

    // The last pixel's coordinates, not the size: a 640 by 480 image gives a rectangle from 0, 0
    // to 639, 479.
    float const right = static_cast<float>(image->width() - 1);
    float const bottom = static_cast<float>(image->height() - 1);
    std::vector<polygon::point_t> const frame{{0.0f, 0.0f}, {right, 0.0f}, {right, bottom}, {0.0f, bottom}};

    Array<Point_Generic<float>> outline = w.get_polygon(-1.0f);
    float cx = 0.0f;
    float cy = 0.0f;
    for (Point_Generic<float> const& point : outline) {
        cx += point.x;
        cy += point.y;
    }
    cx /= static_cast<float>(outline.size());
    cy /= static_cast<float>(outline.size());
    for (Point_Generic<float>& point : outline) {
        // Moves each corner outward along its own direction from the centre. An upright square
        // reaching 50 to each side grows to 84.1, so if its centre lies 80 from the left edge, 4.1
        // of its 168.2 width falls outside. The visible share is then about 0.976 and the score is
        // cut to a tenth, although the face itself is fully in view.
        float const distance = length(point.x - cx, point.y - cy) * outline_enlargement;
        float const angle = std::atan2(point.y - cy, point.x - cx);
        point = {cx + distance * std::cos(angle), cy + distance * std::sin(angle)};
    }
    // A factor of 1 adds no length, but it still lays the side from corner 1 to corner 2 parallel
    // to the side from corner 0 to corner 3.
    stretch_quad(outline, 1.0f);
    outline = offset_polygon(outline, 0.0, 0.0);

    std::vector<polygon::point_t> const face(outline.begin(), outline.end());
    std::vector<polygon::point_t> const visible = polygon::intersection(frame, face);
    // Fewer than three points enclose no area, so a face wholly outside the frame has a share of 0
    // and is penalised.
    float const visible_area = visible.size() >= 3 ? polygon::area(visible) : 0.0f;
    float const face_area = polygon::area(face);
    // An outline of no area has no visible share to test: no penalty.
    if (face_area != 0.0f && visible_area / face_area < visibility_limit) q *= penalty_factor;
    return q;
}

boost::shared_ptr<Image> make_instance_image(Lattice_Track const& track,
                                             boost::shared_ptr<Image> const& image) {
    Tracked_Object const window = newest_window(track);
    Color_Space const space = image->color_space();
    Image::byte_channel_list const planes = image->get_byte_channels(space);
    Image::byte_channel_list const crop =
        window.scaled_and_rotated_image(planes, crop_margin, true, -1, crop_height);
    // The planes were read in the image's own colour space, so the crop has to be rebuilt in the
    // same one.
    return Image::from_byte_channels(crop, space);
}

// Lengthens the two sides 0-3 and 1-2 at both ends, along the direction from corner 3 to corner 0.
// Needs four corners.
void stretch_quad(Array<Point_Generic<float>>& outline, float factor) {
    // Copied first, because each new corner is computed from the opposite old one and the array is
    // overwritten below.
    Point_Generic<float> const p0 = outline[0];
    Point_Generic<float> const p1 = outline[1];
    Point_Generic<float> const p2 = outline[2];
    Point_Generic<float> const p3 = outline[3];
    float const d03 = length(p3.x - p0.x, p3.y - p0.y);
    float const d12 = length(p2.x - p1.x, p2.y - p1.y);
    float const angle = std::atan2(p0.y - p3.y, p0.x - p3.x);
    float const ux = std::cos(angle);
    float const uy = std::sin(angle);
    // The extra length for each end, from the mean of both sides: with factor 1.5 and two sides of
    // 40, e is 10 and each side grows from 40 to 60.
    float const e = 0.5f * (factor - 1.0f) * (d03 + d12) / 2.0f;
    outline[0] = {p3.x + (d03 + e) * ux, p3.y + (d03 + e) * uy};
    outline[3] = {p0.x - (d03 + e) * ux, p0.y - (d03 + e) * uy};
    outline[1] = {p2.x + (d12 + e) * ux, p2.y + (d12 + e) * uy};
    outline[2] = {p1.x - (d12 + e) * ux, p1.y - (d12 + e) * uy};
}

void capture_visual_instance(Lattice_Track& track, boost::shared_ptr<Image> const& image,
                             Tracker::settings_t settings) {
    if (track.objects.empty()) return;
    std::int32_t const frame_number =
        static_cast<std::int32_t>(track.objects.tail()->value->frame->frame_number);
    float const q = capture_quality(track, image, settings);
    Array_List<Visual_Instance>& kept = track.visual_instances;
    if (kept.count() < settings.instance_params.num_visual_instances) {
        // No quality test while there is room.
        kept.append(Visual_Instance(make_instance_image(track, image), q, frame_number));
        return;
    }
    // Finds the first of the lowest qualities. An empty list leaves lowest at -1, which happens if
    // the number of pictures to keep is 0.
    int lowest = -1;
    float lowest_quality = std::numeric_limits<float>::max();
    for (int i = 0; i < kept.count(); ++i) {
        if (kept[i].quality < lowest_quality) {
            lowest_quality = kept[i].quality;
            lowest = i;
        }
    }
    // The new score must be strictly higher, so ties keep the older picture and a NaN score is
    // refused. With 0.6, 0.3, 0.5 held, a score of 0.4 replaces the second. Testing before the
    // crop spares a losing frame the cutting and encoding.
    if (lowest < 0 || !(q > lowest_quality)) return;
    boost::shared_ptr<Image> const picture = make_instance_image(track, image);
    // Encoded aside, so that a failing encoder leaves the picture it would replace as it was.
    Compressed_Image encoded;
    {
        raw_buffer_release const raw{image_raw_io::write_to_raw_image(picture)};
        encoded.compress(raw.raw, Visual_Instance::jpeg_quality);
    }
    // Replaced in place, so the list isn't in quality order afterwards; finish_track and
    // merge_visual_instances sort it when they need to.
    kept[lowest].thumbnail = encoded;
    kept[lowest].quality = q;
    kept[lowest].frame_number = frame_number;
}
