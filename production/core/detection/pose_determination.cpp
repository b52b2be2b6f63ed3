/*
 * Merges the detections of several pose-specific detectors into faces and estimates yaw from
 * landmarks. arbitrate derives sectors and reference detectors from the detector names, picks
 * representatives by greedy removal, gathers matching detections around each, averages them in a
 * common detector frame and runs the yaw and roll regressions. A last greedy pass removes
 * overlapping faces. Overlaps are measured on squares built from position and scale, either
 * directly or after the model's offsets have moved one detection into the other's frame. Nothing
 * is kept between calls.
 */
#include "core/detection/pose_determination.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/detection/models/detection_model.hpp"
#include "core/detection/models/pose_model.hpp"
#include "core/detection/object_array_manipulation.hpp"
#include "core/detection/polygon.hpp"

namespace pose_determination {

namespace {

// The length check comes first because compare throws std::out_of_range when position lies past
// the end; a name that is too short is simply no match.
bool code_at(std::string const& name, std::size_t position, char const* code) {
    std::string const text(code);
    return name.size() >= position + text.size() && name.compare(position, text.size(), text) == 0;
}

// The kept elements of a list sorted strongest first, after the greedy removal; overlap(p, q) measures
// elements p and q.
template <class T, class Detection_Of, class Overlap>
std::vector<char> greedy_keep(Array<T> const& sorted, float threshold, float min_confidence,
                              Detection_Of detection_of, Overlap overlap) {
    std::vector<char> kept(std::size_t(sorted.size()), 1);
    for (int i = 0; i < sorted.size(); ++i)
        if (detection_of(sorted[i]).confidence < min_confidence) kept[i] = 0;
    // An element already dropped removes nothing itself. With threshold 0.3 and overlaps A-B 0.5,
    // B-C 0.5 and A-C 0.1, A drops B, B's turn is skipped and C stays. The input must be sorted by
    // falling confidence, or a weaker element could drop a stronger one.
    for (int p = 0; p < sorted.size(); ++p) {
        if (!kept[p]) continue;
        for (int q = p + 1; q < sorted.size(); ++q)
            if (kept[q] && overlap(p, q) > threshold) kept[q] = 0;
    }
    return kept;
}

// Confidence-weighted sums of positions and log scales.
struct weighted_place_t {
    float weight = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
    float log_scale = 0.0f;

    // Averaging logarithms gives a geometric mean: scales 1 and 4 with equal weights come out as
    // exp(ln 4 / 2) = 2, not 2.5. The reader of the sums divides by the weight and takes exp.
    // scale must be above 0 for a finite logarithm.
    void add(float c, Point_Generic<float> const& position, float scale) {
        weight += c;
        x += c * position.x;
        y += c * position.y;
        log_scale += c * std::log(scale);
    }
};

// Squares whose centres lie further apart on either axis than their half sides, a tenth more and a pixel
// cannot meet, not even within the tolerances of the polygon intersection, which reach about 0.3 % of a
// half side: their overlap is 0 without building the polygons. NaN and infinite places never count as
// apart and take the polygon path.
bool squares_apart(Detected_Object const& a, Detected_Object const& b) {
    // Two detections of scale 1 have half sides of 10 and touch at a distance of 20; reach is 1.1
    // * 20 + 1 = 23, which leaves a margin.
    float const reach = 1.1f * (std::fabs(10.0f * a.scale_factor) + std::fabs(10.0f * b.scale_factor)) + 1.0f;
    return std::fabs(a.x - b.x) > reach || std::fabs(a.y - b.y) > reach;
}

// aligned_overlap with both detector indexes known and valid. The square overlap reads only the place and
// scale, so the moved detection carries nothing else (no copy of the name).
float aligned_overlap_of(Pose_Model const& model, int i, Detected_Object const& a, int j,
                         Detected_Object const& b) {
    Detected_Object moved;
    // The offset is in units of a's scale: an offset of 2 moves a detection of scale 3 by 6. i and
    // j index the tables directly, so a -1 from detector_index must be filtered out before the
    // call.
    Point_Generic<float> const offset = model.positional_offsets(i, j);
    moved.x = a.x + offset.x * a.scale_factor;
    moved.y = a.y + offset.y * a.scale_factor;
    moved.scale_factor = a.scale_factor * model.scale_offsets(i, j);
    return square_overlap(moved, b);
}

// The pose model's index of every detection of the lists, looked up once per arbitration.
std::vector<std::vector<int>> detector_indexes(Array<Array_List<Detected_Object>> const& lists,
                                               Pose_Model const& model) {
    std::vector<std::vector<int>> out(std::size_t(lists.size()));
    for (int i = 0; i < lists.size(); ++i) {
        out[std::size_t(i)].reserve(std::size_t(lists[i].count()));
        for (Detected_Object const& d : lists[i])
            out[std::size_t(i)].push_back(detector_index(model, d.model_name));
    }
    return out;
}

} // namespace

bool sectors_compatible(int a, int b) {
    if (a < 0 || a > 4) return false;
    // YN90 (0) pairs with sectors 0 to 2, Y0 (2) with all five. arbitrate tests members against
    // the representative only, so a frontal one can gather both profiles.
    return std::abs(a - b) <= 2;
}

int detector_index(Pose_Model const& model, std::string const& name) {
    for (int i = 0; i < model.detector_names.size(); ++i)
        if (model.detector_names[i] == name) return i;
    return -1;
}

parameters_t initialize_parameters(Pose_Model const& model) {
    int const n = model.detector_names.size();
    parameters_t p;
    p.detector_sectors = Array<yaw_sector_t>(n);
    p.has_sector = Array<char>(n);
    p.sector_reference_detectors = Array<int>(5);
    for (int s = 0; s < 5; ++s)
        p.sector_reference_detectors[s] = -1;
    struct yaw_code_t {
        char const* code;
        yaw_sector_t sector;
    };
    static constexpr yaw_code_t four_character_codes[] = {
        {"yp90", YP90}, {"yp45", YP45}, {"yn90", YN90}, {"yn45", YN45}};
    for (int i = 0; i < n; ++i) {
        std::string const& name = model.detector_names[i];
        // Y0 is only a placeholder here; has_sector tells whether the sector counts.
        p.detector_sectors[i] = Y0;
        p.has_sector[i] = 0;
        bool matched = false;
        for (yaw_code_t const& c : four_character_codes) {
            if (!code_at(name, 5, c.code)) continue;
            p.detector_sectors[i] = c.sector;
            p.has_sector[i] = 1;
            // The roll code follows the yaw code, so it sits at 23 after a four-character code and
            // at 21 after the two-character y0. If several detectors qualify for a sector, the
            // last one wins.
            if (code_at(name, 23, "r0")) p.sector_reference_detectors[c.sector] = i;
            matched = true;
            break;
        }
        if (!matched && code_at(name, 5, "y0")) {
            p.detector_sectors[i] = Y0;
            p.has_sector[i] = 1;
            if (code_at(name, 21, "r0")) {
                p.sector_reference_detectors[Y0] = i;
                p.frontal_detector = i;
            }
        }
    }
    // Catalogue pose models always have both: anything else is a broken model.
    if (p.frontal_detector == -1) raise_exception(ERR_FATAL, "initialize_parameters", __FILE__, 83);
    for (int s = 0; s < 5; ++s)
        if (p.sector_reference_detectors[s] == -1)
            raise_exception(ERR_FATAL, "initialize_parameters", __FILE__, 88);
    return p;
}

std::vector<Point_Generic<float>> detection_square(Detected_Object const& d) {
    float const h = 10.0f * d.scale_factor;
    // The corners run around the square in order, as polygon::area needs.
    return {{d.x - h, d.y - h}, {d.x - h, d.y + h}, {d.x + h, d.y + h}, {d.x + h, d.y - h}};
}

float square_overlap(Detected_Object const& a, Detected_Object const& b) {
    if (squares_apart(a, b)) return 0.0f;
    std::vector<Point_Generic<float>> const sa = detection_square(a), sb = detection_square(b);
    float const i = polygon::area(polygon::intersection(sa, sb));
    if (i < 1e-5f) return 0.0f;
    // Two squares of scale 1 (area 400) shifted by 10 on one axis meet in 200, which gives 200 /
    // (400 - 200 + 400) = 1/3.
    float const overlap = i / (polygon::area(sa) - i + polygon::area(sb));
    // A NaN also becomes 0 here, since comparing it with 0 is false.
    return overlap > 0.0f ? overlap : 0.0f;
}

float aligned_overlap(Pose_Model const& model, Detected_Object const& a, Detected_Object const& b) {
    int const i = detector_index(model, a.model_name);
    int const j = detector_index(model, b.model_name);
    // An unknown name has no index into the offset tables. With overlap 0 the pair exceeds no
    // threshold of 0 or more, so neither detection removes the other.
    if (i < 0 || j < 0) return 0.0f;
    return aligned_overlap_of(model, i, a, j, b);
}

void to_reference_detector(Pose_Model const& model, int k, Detected_Object const& d, int r,
                           Point_Generic<float>& position, float& scale) {
    Point_Generic<float> const offset = model.positional_offsets(k, r);
    position.x = d.x + offset.x * d.scale_factor;
    position.y = d.y + offset.y * d.scale_factor;
    scale = d.scale_factor * model.scale_offsets(k, r);
}

float evaluate_regression(Array<float> const& features, Pose_Regression_Model const& regression) {
    return regression.evaluate(features);
}

Array_List<Detected_Object> remove_overlapping_detections(Array_List<Detected_Object> const& detections,
                                                          Pose_Model const& model, float threshold,
                                                          float min_confidence, bool aligned) {
    // kept refers to positions in this sorted copy, so the overlap lambda and the loop below must
    // both read from it. The survivors come out strongest first.
    Array_List<Detected_Object> const sorted = object_array_manipulation::sort_by_confidence(detections);
    std::vector<char> const kept = greedy_keep(
        sorted.to_array(), threshold, min_confidence,
        [](Detected_Object const& d) -> Detected_Object const& { return d; },
        [&](int p, int q) {
            return aligned ? aligned_overlap(model, sorted[p], sorted[q])
                           : square_overlap(sorted[p], sorted[q]);
        });
    Array_List<Detected_Object> result;
    for (int i = 0; i < sorted.count(); ++i)
        if (kept[i]) result.append(sorted[i]);
    return result;
}

Array_List<Object> remove_overlapping_faces(Array<Object> const& faces, Pose_Model const& model,
                                            float threshold, float min_confidence, bool aligned) {
    Array<Object> const sorted = object_array_manipulation::sort_by_confidence(faces);
    std::vector<char> const kept = greedy_keep(
        sorted, threshold, min_confidence,
        [](Object const& o) -> Detected_Object const& { return o.detection; },
        [&](int p, int q) {
            Detected_Object const& a = sorted[p].detection;
            Detected_Object const& b = sorted[q].detection;
            return aligned ? aligned_overlap(model, a, b) : square_overlap(a, b);
        });
    Array_List<Object> result;
    for (int i = 0; i < sorted.size(); ++i)
        if (kept[i]) result.append(sorted[i]);
    return result;
}

Array_List<Object> arbitrate(Array<Array_List<Detected_Object>> const& detections, Pose_Model const& model,
                             float min_confidence) {
    parameters_t const p = initialize_parameters(model);
    int const detector_count = model.detector_names.size();
    // List i is detector i's; a list beyond the model's detectors, a detector without a yaw code, and a
    // detection of a detector the model does not list take no part.
    auto list_usable = [&](int i) { return i < detector_count && p.has_sector[i]; };
    // list_usable asks about a list's position, usable_index about the detector a detection names.
    // Both are checked because a member's sector comes from the first and its offsets from the
    // second.
    auto usable_index = [&](int k) { return k >= 0 && p.has_sector[k]; };
    std::vector<std::vector<int>> const indexes = detector_indexes(detections, model);

    Array_List<Detected_Object> candidates;
    for (int i = 0; i < detections.size(); ++i)
        for (int e = 0; e < detections[i].count(); ++e)
            if (usable_index(indexes[std::size_t(i)][std::size_t(e)])) candidates.append(detections[i][e]);
    // The representatives: the candidates strongest first, without those that overlap a stronger kept
    // one by more than 0.3 once aligned, each with its detector index.
    Array_List<Detected_Object> const sorted = object_array_manipulation::sort_by_confidence(candidates);
    // Sorting loses the list and entry of a candidate, so the indexes are looked up again by name.
    // None is -1, because the candidates passed usable_index.
    std::vector<int> sorted_indexes(std::size_t(sorted.count()));
    for (int k = 0; k < sorted.count(); ++k)
        sorted_indexes[std::size_t(k)] = detector_index(model, sorted[k].model_name);
    // The minimum of 0 keeps detections of negative confidence from founding a group, though they
    // can still join one below.
    std::vector<char> const kept = greedy_keep(
        sorted.to_array(), 0.3f, 0.0f, [](Detected_Object const& d) -> Detected_Object const& { return d; },
        [&](int a, int b) {
            return aligned_overlap_of(model, sorted_indexes[std::size_t(a)], sorted[a],
                                      sorted_indexes[std::size_t(b)], sorted[b]);
        });

    // An entry turns 0 once its detection has joined a group. Representatives are visited
    // strongest first, so the stronger group has first claim and no detection counts in two faces.
    std::vector<std::vector<char>> free(std::size_t(detections.size()));
    for (int i = 0; i < detections.size(); ++i)
        free[i].assign(std::size_t(detections[i].count()), 1);

    std::vector<Object> faces;
    // The regressions index detectors: with fewer lists than detectors the missing entries stay 0.
    Array<float> f(std::max(detections.size(), detector_count));
    for (int r = 0; r < sorted.count(); ++r) {
        if (!kept[std::size_t(r)]) continue;
        Detected_Object const& rep = sorted[r];
        int const rep_index = sorted_indexes[std::size_t(r)];
        float total = 0.0f;
        float best_confidence = std::numeric_limits<float>::lowest();
        weighted_place_t frontal;
        weighted_place_t sectors[5];
        int w = 0, h = 0;
        for (int i = 0; i < f.size(); ++i)
            f[i] = 0.0f;
        yaw_sector_t const rs = p.detector_sectors[rep_index];

        for (int i = 0; i < detections.size(); ++i) {
            if (!list_usable(i)) continue;
            yaw_sector_t const si = p.detector_sectors[i];
            if (!sectors_compatible(si, rs)) continue;
            Array_List<Detected_Object> const& list = detections[i];
            std::vector<int> const& list_indexes = indexes[std::size_t(i)];
            // Serves as threshold and running maximum: overlaps 0.25, 0.4 and 0.35 choose the
            // second entry, and a list with none above 0.3 contributes nothing.
            float best = 0.3f;
            int chosen = -1;
            for (int e = 0; e < list.count(); ++e) {
                int const k = list_indexes[std::size_t(e)];
                if (!free[i][e] || !usable_index(k)) continue;
                float const overlap = aligned_overlap_of(model, rep_index, rep, k, list[e]);
                if (overlap > best) best = overlap, chosen = e;
            }
            if (chosen < 0) continue;
            Detected_Object const& d = list[chosen];
            int const k = list_indexes[std::size_t(chosen)];
            float const c = d.confidence;
            free[i][chosen] = 0;
            total += c;
            if (c > best_confidence) best_confidence = c;
            Point_Generic<float> position;
            float scale = 0.0f;
            // The model's offsets differ by detector, so members are moved into the frontal
            // detector's frame before they are averaged.
            to_reference_detector(model, k, d, p.frontal_detector, position, scale);
            frontal.add(c, position, scale);
            if (d.source_model) {
                w = std::max(w, d.source_model->window_width);
                h = std::max(h, d.source_model->window_height);
            }
            // The same member is also placed in the frame of its sector's own reference detector,
            // so frontal and per-sector positions are not interchangeable.
            to_reference_detector(model, k, d, p.sector_reference_detectors[si], position, scale);
            sectors[si].add(c, position, scale);
            f[i] = c;
        }
        // Members with negative confidences can bring the weight to 0 or below: such a group has no
        // position, and dividing by it would give NaN or a mirrored place.
        if (!(total > 0.0f)) continue;

        Object face;
        Detected_Object& out = face.detection;
        // total equals frontal.weight, since both add up the same confidences. Members at x = 10
        // and 20 with confidences 1 and 3 give (10 + 60) / 4 = 17.5.
        out.x = frontal.x / total;
        out.y = frontal.y / total;
        out.scale_factor = std::exp(frontal.log_scale / total);
        out.width = w;
        out.height = h;
        out.set_model_name("face-arbitrated");
        // The face takes its strongest member's confidence, shifted, while sector entries carry a
        // sum. A best member of 3.0 gives 1.5495, and that is the value min_confidence is compared
        // with at the end.
        out.confidence = best_confidence - 1.4505f;
        out.log_likelihood = out.confidence;
        out.yaw = evaluate_regression(f, model.face_yaw_regression);
        out.roll = evaluate_regression(f, model.face_roll_regression);
        for (int s = 0; s < 5; ++s) {
            weighted_place_t const& sector = sectors[s];
            // A sector's weight can be 0 or below even when the group's total is positive; its
            // entry then keeps its defaults.
            if (!(sector.weight > 1e-5f)) continue;
            Detected_Object& entry = face.detection_by_yaw[s];
            entry.x = sector.x / sector.weight;
            entry.y = sector.y / sector.weight;
            entry.scale_factor = std::exp(sector.log_scale / sector.weight);
            entry.confidence = sector.weight;
            entry.log_likelihood = sector.weight;
            entry.width = w;
            entry.height = h;
            entry.yaw = out.yaw;
            entry.roll = out.roll;
            entry.set_model_name("face-arbitrated");
        }
        faces.push_back(face);
    }

    Array<Object> made(int(faces.size()));
    for (int i = 0; i < made.size(); ++i)
        made[i] = faces[std::size_t(i)];
    // aligned is false because the faces already share the frontal frame. The aligned overlap
    // would also look up their common name among the detectors, and a name not listed there gives
    // 0.
    return remove_overlapping_faces(made, model, 0.1f, min_confidence, false);
}

float landmark_sector_score(Array<Detected_Object> const& landmarks, int sector) {
    float sum = 0.0f;
    for (int i = 0; i < landmarks.size(); ++i)
        if (landmarks[i].model_category != 0) sum += landmarks[i].confidence;
    // Entries of category 0 add nothing to the sum but count in the divisor: confidences 2, 1 and
    // 3, the last of category 0, give 3 / 3 = 1 for Y0 but 3 for YP45. The size test avoids 0 / 0.
    if ((sector == YN90 || sector == Y0 || sector == YP90) && landmarks.size() > 0)
        sum /= float(landmarks.size());
    return sum;
}

float yaw_from_landmarks(Array<Array<Detected_Object>> const& landmarks, Pose_Model const& model,
                         Array<bool> const& searched) {
    Array<float> g(5);
    // searched needs five entries, but landmarks[s] is read only where searched[s] is true.
    for (int s = 0; s < 5; ++s)
        g[s] = searched[s] ? landmark_sector_score(landmarks[s], s) : 0.0f;
    return evaluate_regression(g, model.landmark_yaw_regression);
}

} // namespace pose_determination
