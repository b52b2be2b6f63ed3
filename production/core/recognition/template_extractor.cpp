/*
 * Turns a detected face into recognition templates, one for each combination of model, side and
 * mirroring that suits its yaw. The face is first reduced to landmarks and yaw, then checked and
 * planned, and each planned item goes through extract_precodes. That function aligns the image,
 * corrects lighting, takes wavelet coefficients and condenses them into ordering and magnitude
 * bytes. The order in which coefficients and gains are gathered is a contract with the model,
 * whose features address both by index.
 */
#include "core/recognition/template_extractor.hpp"

#include <algorithm>
#include <cmath>

#include <omp.h>

#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/image_transformation/image_scaler.hpp"
#include "core/image_transformation/lighting_correction.hpp"
#include "core/image_transformation/wavelet_transform.hpp"
#include "core/recognition/landmark_alignment.hpp"
#include "core/types/image.hpp"

using Point = Point_Generic<float>;
using side_t = Recognition_Feature::side_t;

Template_Extractor::Template_Extractor(Recognition_Model_Group group_, float yaw_tolerance_, int thread_count,
                                       int, bool extract_thumbnails_)
    : group(std::move(group_)), filter(std::make_shared<Filter_5>(3)), yaw_tolerance(yaw_tolerance_),
      extract_thumbnails(extract_thumbnails_) {
    // Kernel 3 holds the taps 0.0545, 0.2442, 0.4026, 0.2442, 0.0545.
    switch (group.type) {
    // reflect is the last value of the loops over r: 0 looks at the face as it is, 1 also at its
    // mirror image.
    case TEMPLATE_TYPE_NONE:
    case TEMPLATE_TYPE_FRONTAL_22_B:
        reflect = 0;
        break;
    case TEMPLATE_TYPE_MULTI_POSE4:
        reflect = 1;
        break;
    case TEMPLATE_TYPE_FAST_MULTI_POSE4:
        reflect = 1;
        // Overrides the tolerance passed in, so this type plans only with the models' own yaw
        // limits.
        yaw_tolerance = 0.0f;
        break;
    default:
        ::raise_exception(ERR_UNIMPLEMENTED, "Template_Extractor", __FILE__, 54);
    }
    // Keeps the number between 1 and the OpenMP thread limit, so zero or a negative count becomes
    // 1.
    omp_set_num_threads(std::clamp(thread_count, 1, std::max(1, omp_get_thread_limit())));
}

Template_Extractor::face_view_t Template_Extractor::view(Object const& face) {
    face_view_t v;
    for (Detected_Object const& landmark : face.landmarks) {
        v.landmark_categories.append(landmark.model_category);
        v.landmarks.append(Point{landmark.x, landmark.y});
    }
    v.used_landmark_pose_determination = face.used_landmark_pose_determination;
    v.yaw = face.detection.yaw;
    return v;
}

bool Template_Extractor::is_recognizable_object(Object const& face) const {
    return is_recognizable_object(view(face));
}

void Template_Extractor::extract(boost::shared_ptr<Image> const& image, Object& face) const {
    // A face with any id but -1 is refused before anything in it changes.
    if (face.id != -1) ::raise_exception(ERR_CANNOT_MODIFY_TEMPLATES, "extract", __FILE__, 121);
    // Comes before the comparison of types, so a face that already has templates of this type
    // still gets its thumbnail.
    if (extract_thumbnails && group.type != TEMPLATE_TYPE_NONE) face.extract_thumbnail(image);
    if (face.template_type == group.type) return;
    // The face takes a list of its own before anything is appended, so that copies sharing the old list
    // keep it and a failure part way leaves the face with this type and the templates made so far.
    face.set_templates(Array_List<Recognition_Template>(), group.type);
    face_view_t const v = view(face);
    // The face already carries the group's type with an empty list at this point, so a later call
    // for the same type returns early and does not try again.
    if (!is_recognizable_object(v)) return;
    Float_Matrix const channel = image->get_float_channels(image->color_space())[0];
    append_templates(channel, v, face.templates);
}

bool Template_Extractor::is_recognizable_object(face_view_t const& face) const {
    // The first three landmarks must have categories 3, 4 and 5 in that order, because alignment
    // pairs landmarks with reference points by position. Further landmarks do not matter here, but
    // extract_precodes requires the exact count of the model.
    if (face.landmark_categories.count() < 3 || face.landmark_categories[0] != 3 ||
        face.landmark_categories[1] != 4 || face.landmark_categories[2] != 5)
        return false;
    if ((group.type == TEMPLATE_TYPE_MULTI_POSE4 || group.type == TEMPLATE_TYPE_FAST_MULTI_POSE4) &&
        !face.used_landmark_pose_determination)
        return false;
    for (Recognition_Model const* model : group.models)
        for (int r = 0; r <= reflect; ++r)
            if (model->arguments_for_yaw(r ? -face.yaw : face.yaw, yaw_tolerance) != ARG_NONE) return true;
    return false;
}

// Lists the templates in the order in which they will be appended. For one model that is not
// symmetric and accepts either argument both ways, reflect 1 gives four: ARG_1 and ARG_2
// unmirrored, then both mirrored.
Array_List<Template_Extractor::planned_t> Template_Extractor::plan(float yaw) const {
    Array_List<planned_t> out;
    for (int i = 0; i < group.models.size(); ++i) {
        Recognition_Model const& model = *group.models[i];
        for (int r = 0; r <= reflect; ++r) {
            int const h = model.arguments_for_yaw(r ? -yaw : yaw, yaw_tolerance);
            if (h == ARG_NONE) continue;
            // A symmetric model needs no second template, so its single one keeps the ARG_EITHER
            // value.
            bool const both = h == ARG_EITHER && !model.symmetric;
            out.append(
                planned_t{i, both ? ARG_1 : Template_Argument(h), to_index(Template_Argument(h)), r == 1});
            if (both) out.append(planned_t{i, ARG_2, 1, r == 1});
        }
    }
    return out;
}

void Template_Extractor::append_templates(Float_Matrix const& channel, face_view_t const& face,
                                          Array_List<Recognition_Template>& list) const {
    if (!is_recognizable_object(face)) return;
    for (planned_t const& p : plan(face.yaw)) {
        Recognition_Model const& model = *group.models[p.model];
        Recognition_Template t;
        t.precodes = extract_precodes(model, channel, face.landmarks, p.face_index, p.is_reflected);
        // The name, argument and mirroring are stored with the precodes, since the bytes alone do
        // not tell which model and side made them.
        t.model = model.name;
        t.argument = p.argument;
        t.is_reflected = p.is_reflected;
        list.append(t);
    }
}

Float_Matrix Template_Extractor::mirrored(Float_Matrix const& channel) {
    // Reverses a clone, because the caller's channel is used again for the unmirrored templates.
    Float_Matrix copy = channel.clone();
    for (int y = copy.y_start(); y <= copy.y_end(); ++y)
        std::reverse(copy.row(y) + copy.x_start(), copy.row(y) + copy.x_end() + 1);
    return copy;
}

Array_List<Point> Template_Extractor::mirrored(Array_List<Point> const& landmarks,
                                               Float_Matrix const& channel) {
    Array_List<Point> out(landmarks.count());
    // Reflects about the middle of the pixel range: with columns 0 to 99, x = 30 becomes 69, which
    // matches the reversal of the rows.
    for (Point const& p : landmarks)
        out.append(Point{float(channel.x_start() + channel.x_end()) - p.x, p.y});
    // Keeps the first two points in the same left-to-right order: x = 30 and 70 become 69 and 29,
    // and after the swap 29 and 69.
    if (out.count() >= 2) std::swap(out[0], out[1]);
    return out;
}

namespace {

void append_band(Float_Matrix const& band, std::pair<int, int> x, std::pair<int, int> y,
                 Array_List<float>& out) {
    for (int r = y.first; r <= y.second; ++r)
        for (int c = x.first; c <= x.second; ++c)
            out.append(band(r, c));
}

} // namespace

// Flattens the region's bands in a fixed order: lh, hl and hh for the first two levels, then ll,
// lh, hl and hh for the third. The ranges shrink step by step from one level to the next, so
// levels cannot be skipped. The transform must have at least three levels.
void Template_Extractor::gather_coefficients(Wavelet_Transform const& transform,
                                             Rect_Generic<int> const& region, Array_List<float>& out) {
    std::pair<int, int> x{region.x, region.last_x()};
    std::pair<int, int> y{region.y, region.last_y()};
    for (int level = 0; level < 3; ++level) {
        x = subsample_range(x, 0);
        y = subsample_range(y, 0);
        Wavelet_Level const& l = transform.levels[std::size_t(level)];
        // Only the last level contributes its ll band, as the ll content of the earlier ones is
        // split further by the level after them.
        if (level == 2) append_band(l.ll, x, y, out);
        append_band(l.lh, x, y, out);
        append_band(l.hl, x, y, out);
        append_band(l.hh, x, y, out);
    }
}

// Describes a vector by the order, signs and relative sizes of its components. For y = (0.5, -2,
// 1) the sorted indexes are 1, 2, 0, the ordering codes 8, 3, 1 and the magnitude values 2, 0.5,
// 0.5 before scaling. The side may ask for at most d ordering codes, and d may not exceed
// max_feature_components.
void Template_Extractor::quantize_feature(float const* y, int d, side_t const& side, unsigned char* ordering,
                                          unsigned char* magnitude) {
    float m[max_feature_components];
    int k[max_feature_components];
    for (int i = 0; i < d; ++i) {
        m[i] = std::fabs(y[i]);
        k[i] = i;
    }
    // Decreasing magnitude; equal magnitudes keep index order. One or two components stay in index order.
    if (d >= 3)
        for (int i = 1; i < d; ++i)
            for (int j = i; j > 0 && m[j - 1] < m[j]; --j) {
                std::swap(m[j - 1], m[j]);
                std::swap(k[j - 1], k[j]);
            }
    // Non-negative components give codes 1 to d and negative ones 2d + 1 to 3d, so index and sign
    // share one byte; 3d must stay within 255.
    for (int j = 0; j < side.num_ordering_codes; ++j)
        ordering[j] = static_cast<unsigned char>(y[k[j]] >= 0.0f ? k[j] + 1 : k[j] + 1 + 2 * d);
    auto byte_of = [](float q) {
        // NaN (an infinite scale times 0) counts as below 0.
        if (!(q > 0.0f)) return static_cast<unsigned char>(0);
        if (q > 255.0f) return static_cast<unsigned char>(255);
        return static_cast<unsigned char>(q);
    };
    // Magnitude codes beyond the number of ordering codes are not written here and keep what the
    // caller put there.
    int const values = std::min(side.num_ordering_codes, side.num_magnitude_codes);
    for (int j = 0; j < values; ++j) {
        // Later values are ratios to the component before, so they hardly depend on overall
        // contrast. The small addend prevents a division by zero when that component is 0.
        float const v = j == 0 ? m[0] : m[j] / (m[j - 1] + 1e-6f);
        // A value at the offset gives 1, leaving 0 for values a step or more below it. With offset
        // 0 and scale 10, 0.5 gives 6.0001 and is cut to 6; the extra 0.0001 keeps a product just
        // under a whole number from losing a step.
        magnitude[j] =
            byte_of((v - load(side.magnitude_offsets, j)) * load(side.magnitude_scales, j) + 1.0001f);
    }
}

Array<Integer_Tree_6::precode_t> Template_Extractor::extract_precodes(Recognition_Model const& model,
                                                                      Float_Matrix const& channel,
                                                                      Array_List<Point> const& landmarks,
                                                                      int a, bool reflected) const {
    Recognition_Model::object_t const& face = a == 0 ? model.m_object1 : model.m_object2;
    Float_Matrix image = channel;
    Array_List<Point> points = landmarks;
    // Two mirrorings cancel out, so the image is turned only when exactly one of the request and
    // the model's side asks for it. Pixels and landmarks must change together.
    if (reflected != face.reflected) {
        image = mirrored(channel);
        points = mirrored(landmarks, channel);
    }
    int const stages = face.stage_metadata.count();
    Array<transform_t> transforms(stages);
    for (int j = 0; j < stages; ++j) {
        Recognition_Model::stage_metadata_t const& s = face.stage_metadata[j];
        if (s.reference_points.count() != points.count())
            ::raise_exception(ERR_UNIMPLEMENTED, "extract_precodes", __FILE__, 514);
        if (s.extraction_type != 0) ::raise_exception(ERR_UNIMPLEMENTED, "extract_precodes", __FILE__, 517);
        // Normalisation: the landmarks onto the reference points.
        float const scale = alignment_scale(points, s.alignment);
        float const angle = alignment_angle(points, s.alignment);
        Point const centre = alignment_center(points, s.alignment);
        // Degenerate landmarks, such as coinciding ones, can give a zero or non-finite result;
        // this stops them before the image is resampled.
        if (!std::isfinite(scale) || !(scale > 0.0f) || !std::isfinite(angle) || !std::isfinite(centre.x) ||
            !std::isfinite(centre.y))
            VMK_RAISE_IN(ERR_UNIMPLEMENTED, "extract_precodes", "the landmarks give no alignment");
        Rect_Generic<int> const w = s.alignment_window;
        // The image leaves out a border of one pixel: a window at 0, 0 of 32 by 32 gives pixels 1
        // to 30 each way.
        Float_Matrix normalized(Rect_Generic<int>{w.x + 1, w.y + 1, w.width - 2, w.height - 2});
        // The middle of the window in pixel coordinates: for x = 0 and width 32 it is 31 * 0.5 =
        // 15.5. Halving as a float keeps the half pixel.
        Point const target{float(2 * w.x + w.width - 1) * 0.5f, float(2 * w.y + w.height - 1) * 0.5f};
        Image_Scaler(s.scaler_filter, s.scaler_filter)
            .rotate_and_scale(image, centre, angle, Point{scale, scale}, target, normalized);
        float g1, g2;
        if (s.lighting_type == lp_ratio_4) {
            lighting_correction::apply_lp_ratio(normalized, filter, s.lighting_window);
            // Measured after the correction above, which works on normalized itself; one value
            // then serves as both gains.
            g1 = g2 = lighting_correction::contrast_scale(normalized, s.lighting_window).value[0];
        } else if (s.lighting_type == global_correction_8) {
            // This branch yields two separate values, which reach the features through the gains
            // gathered below.
            lighting_correction::correction_t const c = lighting_correction::compute_global_correction_8(
                normalized, Rect_Generic<int>::shrink(s.lighting_window, 1, 1, -1, -1));
            g1 = c.value[0];
            g2 = c.value[1];
        } else {
            ::raise_exception(ERR_UNIMPLEMENTED, "extract_precodes", __FILE__, 544);
        }
        Wavelet_Transform transform;
        transform.create(normalized, s.wavelet_type, CRITICAL_SAMPLING, s.num_levels);
        gather_coefficients(transform, s.feature_region, transforms[j].coefficients);
        // Gain index 8 * level + 2 * k holds g1 and the next one g2, both times the level weight;
        // level 1, k = 2 and g2 is index 13. Features rely on this layout through gain_indices.
        for (int level = 0; level < s.num_levels; ++level)
            for (int k = 0; k < 4; ++k) {
                transforms[j].gains.append(g1 * s.level_weights[level]);
                transforms[j].gains.append(g2 * s.level_weights[level]);
            }
    }
    // Starts only after each stage has been transformed, so a stage that raises does so before any
    // precode is built.
    Array<Integer_Tree_6::precode_t> precodes(stages);
    for (int j = 0; j < stages; ++j) {
        Recognition_Stage const& features = model.features[j];
        // The lengths are added up first because all features of a stage write into one pair of
        // arrays, one after another.
        int ordering_length = 0, magnitude_length = 0;
        for (Recognition_Feature const& f : features) {
            ordering_length += f.sides[a].num_ordering_codes;
            magnitude_length += f.sides[a].num_magnitude_codes;
        }
        Integer_Tree_6::precode_t& p = precodes[j];
        p.ordering = Array<unsigned char>(ordering_length);
        p.magnitude = Array<unsigned char>(magnitude_length);
        // Needed because quantize_feature leaves surplus magnitude codes unwritten; the ordering
        // codes are all written.
        p.magnitude.fill(0);
        Array_List<float> const& coefficients = transforms[j].coefficients;
        Array_List<float> const& gains = transforms[j].gains;
        // Running offsets of the current feature. They must advance by the same counts that were
        // summed for the array lengths.
        int o = 0, m = 0;
        for (Recognition_Feature const& f : features) {
            side_t const& side = f.sides[a];
            // Fixed buffers on the stack: a feature may have at most max_feature_products indices
            // and max_feature_components projection rows.
            float v[max_feature_products];
            int const n = side.coefficient_indices.size();
            for (int i = 0; i < n; ++i) {
                float product =
                    coefficients[load(side.coefficient_indices, i)] * gains[load(side.gain_indices, i)];
                if (f.normalized) product = (product - load(side.means, i)) * load(side.scales, i);
                v[i] = product;
            }
            int const d = side.projection.height();
            float y[max_feature_components];
            // Multiplies the d by n projection with the products, reducing n values to the d
            // components that are quantized.
            for (int k = 0; k < d; ++k) {
                float sum = 0.0f;
                for (int i = 0; i < n; ++i)
                    sum += v[i] * load(side.projection, k, i);
                y[k] = sum;
            }
            quantize_feature(y, d, side, p.ordering.data() + o, p.magnitude.data() + m);
            o += side.num_ordering_codes;
            m += side.num_magnitude_codes;
        }
    }
    return precodes;
}
