/*
 * Finds the landmarks of one face by searching an upright patch cut around it, then feeds them
 * back into the face's pose and confidence. detect_landmarks runs the steps in a fixed order:
 * choose sectors, enable their models, cut the patch, build regions, search, rotate the hits back,
 * pool, combine, store. The sector flags tie the steps together: the model mask, the region list
 * and the lookup of result lists are derived from them and must agree on the order sector,
 * landmark, roll variant. Patch coordinates have their origin at the face centre, so cutting and
 * rotating back must use the same centre and roll.
 */
#include "core/detection/landmark_detector.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <omp.h>

#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/pose_determination.hpp"
#include "core/general/exception.hpp"
#include "core/image_transformation/image_scaler.hpp"
#include "core/types/image.hpp"

namespace {

// Messages of these errors name fixed lines of this source.
constexpr int already_has_landmarks_line = 69;
constexpr int unknown_combination_line = 571;

constexpr int roll_variants = 3;
// Three roll variants of 5 + 3 + 3 + 3 + 5 = 19 landmarks.
constexpr int landmark_model_count = 57;

int landmarks_of(int sector) {
    return Detection_Model_Manager::get_num_landmarks_for_yaw_sector(sector);
}

// The first model of every sector in the landmark model order.
int sector_base(int sector) {
    // With 5, 3, 3, 3 and 5 landmarks the sectors start at 0, 15, 24, 33 and 42.
    int base = 0;
    for (int i = 0; i < sector; ++i)
        base += roll_variants * landmarks_of(i);
    return base;
}

// floor(lpo x ln(ratio x s) / ln 2 + 0.5): the product and its logarithm in single precision, the division
// in double, rounded to single precision before the floor.
int level_of_scale(int lpo, float ratio, float s) {
    // For 4 levels per octave, ratio 0.429 and s = 10 the product is 4.29, 4 x log2 of it is about
    // 8.4, and the level is 8. The mix of precisions decides which way values near a half go, so
    // keep it when editing.
    float const product = ratio * s;
    float const logarithm = std::log(product);
    float const scaled = float(lpo) * logarithm;
    float const v = static_cast<float>(double(scaled) / std::log(2.0));
    return static_cast<int>(std::floor(double(v) + 0.5));
}

} // namespace

Landmark_Detector::Landmark_Detector(Detection_Model_Set const& models) : Detector(models) {}

Landmark_Detector::~Landmark_Detector() = default;

int Landmark_Detector::round_half_away(float v) {
    // The half is added in double because the largest float below 0.5 would round up to 1 if the
    // sum were taken in single precision.
    return v >= 0.0f ? static_cast<int>(std::trunc(double(v) + 0.5))
                     : static_cast<int>(std::trunc(double(v) - 0.5));
}

void Landmark_Detector::detect_landmarks(boost::shared_ptr<Image> const& image, parameters_t parameters,
                                         Object& face) {
    if (face.landmarks.count() != 0)
        raise_exception(ERR_ALREADY_HAS_LANDMARKS, "detect_landmarks", __FILE__, already_has_landmarks_line);
    bool const pose_from_landmarks = parameters.use_landmark_pose_determination;
    if (!pose_from_landmarks && std::fabs(face.detection.yaw) > std::fabs(parameters.max_yaw)) return;

    // The setting outlasts this call for later parallel regions started by the same thread.
    omp_set_num_threads(std::max(1, parameters.num_threads));

    Array<bool> const sectors = select_yaw_sectors(face, parameters);
    bool any = false;
    for (int k = 0; k < sectors.size(); ++k)
        any = any || sectors[k];
    // Leaves before the model set is changed. Without a flagged sector extract_face_region would
    // also keep its scale of -1 and ask for a patch of negative size.
    if (!any) return;

    // The mask has to be in place before the search, since build_search_regions supplies regions
    // for exactly these models and in their order.
    model_set.set_enabled(get_model_mask(sectors));
    Landmark_Parameters const extents;
    boost::shared_ptr<Image> const patch = extract_face_region(image, face, sectors, -face.detection.roll);
    Array_List<Pyramid_Search_Region> const regions = build_search_regions(extents, sectors, face);
    // An empty Array when the patch and the regions do not meet: every landmark then has no hit.
    Array<Array_List<Detected_Object>> const results = search_regions(patch, regions);
    // Must run once, before the pooling: the combined positions and the pose regression then work
    // in image coordinates.
    rotate_to_image(results, face.detection.roll, Point_Generic<float>{face.detection.x, face.detection.y});

    Array<Array<Detected_Object>> combined(Landmark_Parameters::sector_count);
    for (int k = 0; k < Landmark_Parameters::sector_count; ++k) {
        if (!sectors[k]) continue;
        combined[k] = combine_landmarks(group_detections_by_landmark(results, sectors, k),
                                        parameters.min_confidence, COMBINE_WEIGHTED_MEAN);
    }

    float yaw = face.detection.yaw;
    if (pose_from_landmarks) {
        // Raised only after the search, but nothing in the face has been changed up to this point.
        if (!model_set.pose_model) VMK_RAISE(ERR_UNSUPPORTED_USE, "the landmark model set has no pose model");
        yaw = pose_determination::yaw_from_landmarks(combined, *model_set.pose_model, sectors);
        face.detection.yaw = yaw;
        for (Detected_Object& sector : face.detection_by_yaw)
            if (sector.model_category != 0) sector.yaw = yaw;
    }

    // Checked again because the landmarks may just have moved the yaw. Beyond the limit no
    // landmark is stored, yet the new yaw and the flag below stay in the face.
    if (std::fabs(parameters.max_yaw) >= std::fabs(yaw)) {
        Array<Detected_Object> const& found = combined[pose_determination::yaw_sector_from_yaw(yaw)];
        for (int j = 0; j < found.size(); ++j)
            if (found[j].model_category != 0) face.landmarks.append(found[j]);
    }
    face.used_landmark_pose_determination = pose_from_landmarks;
    // Comes last: it reads the stored landmarks and the final yaw, and it may overwrite the roll
    // that the patch and the rotation back relied on.
    update_face_from_landmarks(face);
}

Array<bool> Landmark_Detector::select_yaw_sectors(Object const& face, parameters_t const& parameters) {
    Array<bool> flags(Landmark_Parameters::sector_count);
    for (int k = 0; k < flags.size(); ++k)
        flags[k] = face.detection_by_yaw[k].model_category != 0;
    if (!parameters.use_landmark_pose_determination) {
        // Clearing the other flags never sets this one, so a face without a detection in its own
        // sector ends up with no flag at all.
        int const own = pose_determination::yaw_sector_from_yaw(face.detection.yaw);
        for (int k = 0; k < flags.size(); ++k)
            if (k != own) flags[k] = false;
    }
    return flags;
}

Array<bool> Landmark_Detector::get_model_mask(Array<bool> const& sectors) {
    Array<bool> mask(landmark_model_count);
    mask.fill(false);
    for (int k = 0; k < sectors.size(); ++k) {
        if (!sectors[k]) continue;
        // Flagging sector 2 alone sets entries 24 to 32, three variants for each of its three
        // landmarks.
        int const base = sector_base(k);
        for (int m = 0; m < roll_variants * landmarks_of(k); ++m)
            mask[base + m] = true;
    }
    return mask;
}

boost::shared_ptr<Image> Landmark_Detector::extract_face_region(boost::shared_ptr<Image> const& image,
                                                                Object const& face,
                                                                Array<bool> const& sectors, float angle) {
    // The largest scale is taken so that one patch serves all flagged sectors. At s = 2 it spans x
    // from -60 to 60 and y from -26 to 70, which is 121 by 97 positions since both ends count.
    float s = -1.0f;
    for (int k = 0; k < sectors.size(); ++k)
        if (sectors[k]) s = std::max(face.detection_by_yaw[k].scale_factor, s);
    int const x_first = round_half_away(-30.0f * s);
    int const x_last = round_half_away(30.0f * s);
    int const y_first = round_half_away(-13.0f * s);
    int const y_last = round_half_away(35.0f * s);
    Rect_Generic<int> const patch_rect{x_first, y_first, x_last - x_first + 1, y_last - y_first + 1};

    Image::channel_list const channels = image->get_float_channels(GRAY);
    Image_Scaler const scaler(2, 1);
    Point_Generic<float> const centre{face.detection.x, face.detection.y};
    Image::channel_list patches;
    for (int c = 0; c < channels.count(); ++c) {
        Float_Matrix patch{Matrix<float>(patch_rect)};
        // The patch keeps the resolution of the image, because rotate_to_image undoes only a
        // rotation and a shift, not a scale.
        scaler.rotate_and_scale(channels[c], centre, angle, Point_Generic<float>{1.0f, 1.0f},
                                Point_Generic<float>{0.0f, 0.0f}, patch);
        patches.append(patch);
    }
    return Image::from_float_channels(patches, GRAY);
}

Array_List<Pyramid_Search_Region> Landmark_Detector::build_search_regions(Landmark_Parameters const& extents,
                                                                          Array<bool> const& sectors,
                                                                          Object const& face) {
    Array_List<Pyramid_Search_Region> regions;
    for (int k = 0; k < sectors.size(); ++k) {
        if (!sectors[k]) continue;
        Detected_Object const& d = face.detection_by_yaw[k];
        // The patch is centred on the face's combined detection, while the scale and position used
        // here belong to the sector's own detection; the offset carries the region from one centre
        // to the other.
        Point_Generic<float> const offset{d.x - face.detection.x, d.y - face.detection.y};
        for (int j = 0; j < landmarks_of(k); ++j) {
            Pyramid_Search_Region const region =
                search_region_for_landmark(d.scale_factor, offset, extents.sector(k)[j]);
            // The variants share one region, but each needs its own entry because the position in
            // this list selects the model.
            for (int r = 0; r < roll_variants; ++r)
                regions.append(region);
        }
    }
    return regions;
}

Pyramid_Search_Region
Landmark_Detector::search_region_for_landmark(float s, Point_Generic<float> offset,
                                              Landmark_Parameters::landmark_extent_t const& e) {
    Pyramid_Search_Region region(0, 4);
    int const lpo = region.get_lpo();
    // At 4 levels per octave, level -4 is a scale of 0.5, the smallest one sought. With s = 1 and
    // ratios 0.429 and 0.641 the levels come out as -6 and -2, and the lower one is raised to -4.
    int const lowest_level = -4;
    int const min_level = std::max(level_of_scale(lpo, e.min_scale_ratio, s) - 1, lowest_level);
    int const max_level = std::max(level_of_scale(lpo, e.max_scale_ratio, s) + 1, lowest_level);

    float const x_start = s * e.x;
    float const y_start = s * e.y;
    // First and last positions are rounded separately and the size follows from them. With s = 10,
    // no offset, x = 3.855 and width = 3.375 they are 39 and 62, so the widened region starts at
    // 38 and is 26 wide, ending at 63.
    int const x_first = round_half_away(x_start + offset.x);
    int const y_first = round_half_away(y_start + offset.y);
    float const x_extent = e.x - 1.0f + e.width;
    float const y_extent = e.y - 1.0f + e.height;
    float const x_end = s * x_extent;
    float const y_end = s * y_extent;
    int const x_last = round_half_away(offset.x + x_end);
    int const y_last = round_half_away(offset.y + y_end);

    // The rounded range widened by one position on every side.
    region.set_region(
        Rect_Generic<int>{x_first - 1, y_first - 1, x_last - x_first + 3, y_last - y_first + 3});
    region.set_start_level(min_level);
    region.set_end_level(max_level);
    return region;
}

void Landmark_Detector::rotate_to_image(Array<Array_List<Detected_Object>> const& results, float roll,
                                        Point_Generic<float> centre) {
    float const pi = static_cast<float>(4.0 * std::atan(1.0));
    float const product = -roll * pi;
    double const theta = double(product) / 180.0;
    float const c = static_cast<float>(std::cos(theta));
    float const s = static_cast<float>(std::sin(theta));
    for (int i = 0; i < results.size(); ++i) {
        Array_List<Detected_Object> const& list = results[i];
        for (int n = 0; n < list.count(); ++n) {
            // The element is changed in place although the list is const, so the caller's results
            // hold image coordinates afterwards and a second call would rotate them again.
            Detected_Object& d = list[n];
            // Both old coordinates are kept, as the new y still needs the old x. For a roll of 90
            // the patch point (10, 0) lands 10 above the centre, y pointing down.
            float const x = d.x;
            float const y = d.y;
            d.x = c * x - s * y + centre.x;
            d.y = s * x + c * y + centre.y;
        }
    }
}

int Landmark_Detector::get_model_indices(int k, int j, Array<bool> const& sectors) {
    // Counts flagged sectors only, unlike sector_base. With sectors 1 and 2 flagged, landmark 2 of
    // sector 2 is at 9 + 6 = 15, while its place in the full model order is 30.
    int b = 0;
    for (int i = 0; i < k; ++i)
        if (sectors[i]) b += roll_variants * landmarks_of(i);
    return b + roll_variants * j;
}

Array<Array_List<Detected_Object>>
Landmark_Detector::group_detections_by_landmark(Array<Array_List<Detected_Object>> const& results,
                                                Array<bool> const& sectors, int k) {
    Array<Array_List<Detected_Object>> pooled(landmarks_of(k));
    for (int j = 0; j < pooled.size(); ++j) {
        int const b = get_model_indices(k, j, sectors);
        for (int r = 0; r < roll_variants; ++r) {
            if (b + r >= results.size()) continue;
            Array_List<Detected_Object> const& list = results[b + r];
            for (int n = 0; n < list.count(); ++n)
                pooled[j].append(list[n]);
        }
    }
    return pooled;
}

Array<Detected_Object> Landmark_Detector::combine_landmarks(Array<Array_List<Detected_Object>> const& pooled,
                                                            float min_confidence, int mode) {
    // Tested before the loop, so an unknown mode raises even when there is nothing to combine.
    if (mode != COMBINE_BEST && mode != COMBINE_WEIGHTED_MEAN)
        raise_exception(ERR_UNIMPLEMENTED, "combine_landmarks", __FILE__, unknown_combination_line);
    Array<Detected_Object> result(pooled.size());
    for (int i = 0; i < pooled.size(); ++i) {
        Array_List<Detected_Object> const& hits = pooled[i];
        switch (static_cast<combination_mode_t>(mode)) {
        case COMBINE_BEST: {
            // Starting from the threshold and replacing only on a strictly greater value both
            // rejects hits at the threshold and keeps the first of equals.
            float best = min_confidence;
            int taken = -1;
            for (int n = 0; n < hits.count(); ++n) {
                if (hits[n].confidence > best) {
                    best = hits[n].confidence;
                    taken = n;
                }
            }
            if (taken >= 0)
                result[i] = hits[taken];
            else
                result[i].model_category = 0;
            break;
        }
        case COMBINE_WEIGHTED_MEAN: {
            // Hits of confidence 1 and 3 at x = 10 and 14 with scales 2 and 8 give x = 52 / 4 =
            // 13, a scale of 2^2.5, about 5.66, and confidence 3, the maximum and not the mean. A
            // min_confidence of 0 or more keeps every weight, and so w, positive.
            float w = 0.0f, x = 0.0f, y = 0.0f, l = 0.0f, m = 0.0f;
            bool any = false;
            for (int n = 0; n < hits.count(); ++n) {
                float const c = hits[n].confidence;
                if (!(c > min_confidence)) continue;
                w += c;
                x += c * hits[n].x;
                y += c * hits[n].y;
                l += c * std::log(hits[n].scale_factor);
                m = any ? std::max(m, c) : c;
                any = true;
            }
            if (!any) {
                result[i].model_category = 0;
                // Leaves the switch only; the loop goes on with the next landmark.
                break;
            }
            Detected_Object& d = result[i];
            d.x = x / w;
            d.y = y / w;
            d.scale_factor = std::exp(l / w);
            d.confidence = m;
            d.log_likelihood = m;
            // The name comes from the first pooled hit, even if its own confidence was too low to
            // count. Text before the dash is kept, so "left_eye-" plus any suffix becomes
            // "left_eye-arbitrated"; model_category_from_model_name gives 0 for a name without a
            // dash.
            std::string const& first = hits[0].model_name;
            d.set_model_name(first.substr(0, first.find('-')) + "-arbitrated");
            break;
        }
        }
    }
    return result;
}

void Landmark_Detector::update_face_from_landmarks(Object& face) {
    int const n = face.landmarks.count();
    if (n == 0) return;
    // The mean in double precision: three landmarks of confidence 0.88 then have a mean of exactly that
    // float, which a single-precision sum cannot give.
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += double(face.landmarks[i].confidence);
    double const mean = sum / double(n);

    // Raises confidence and log-likelihood by the same amount, and those of the tracked object too
    // unless its track_id is -1.
    auto boost = [&face](float amount) {
        face.detection.confidence += amount;
        face.detection.log_likelihood += amount;
        if (face.tracked_object.track_id != -1) {
            face.tracked_object.confidence += amount;
            face.tracked_object.log_likelihood += amount;
        }
    };
    int const sector = pose_determination::yaw_sector_from_yaw(face.detection.yaw);
    // The two outermost sectors need five landmarks, their full set, and a higher mean; their roll
    // is left alone.
    if (sector == pose_determination::YN90 || sector == pose_determination::YP90) {
        if (n >= 5 && mean >= double(1.23f)) boost(1.09f);
        return;
    }
    if (n >= 3 && mean >= double(0.88f)) {
        boost(1.21f);
        Detected_Object const& l0 = face.landmarks[0];
        Detected_Object const& l1 = face.landmarks[1];
        // Landmarks are appended in model order, so a full set of three has the eyes first. With
        // the left eye at (60, 40) and the right at (40, 60), atan2(-20, 20) is -45 degrees and
        // the sign change makes the roll 45, matching the direction used by rotate_to_image.
        if (l0.model_category == Detection_Model_Manager::CATEGORY_LEFT_EYE &&
            l1.model_category == Detection_Model_Manager::CATEGORY_RIGHT_EYE)
            face.detection.roll = std::atan2(l0.y - l1.y, l0.x - l1.x) * -180.0f / 3.1415927f;
    }
}
