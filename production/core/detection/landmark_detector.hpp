#pragma once

// The landmark detector: finds the eyes, nose and cheeks of one detected face and writes them into the
// face record. It is a Detector over the landmark model set (57 small cascades, one per yaw sector,
// landmark and roll variant, with the pose model whose landmark yaw regression it reads).
//
// For a face it picks the yaw sectors to search, cuts an upright patch around the face, gives every
// enabled landmark model a small search region from the compiled-in extents, maps the hits back into
// image coordinates, pools the three roll variants of each landmark, combines them into one landmark per
// part, and stores the landmarks of the face's sector. Convincing landmarks raise the face's confidence,
// and two eyes give a frontal face its roll.
//
// One call at a time per detector: a call rewrites the model set's enabled flags (they keep that call's
// mask afterwards) and uses the detector's pyramids.

#include <boost/shared_ptr.hpp>

#include "core/detection/detected_object.hpp"
#include "core/detection/detector.hpp"
#include "core/detection/landmark_detector_parameters.hpp"
#include "core/detection/landmark_parameters.hpp"
#include "core/detection/object.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/pyramid_search_region.hpp"
#include "core/types/rect.hpp"

class Image;

class Landmark_Detector : public Detector {
  public:
    using parameters_t = landmark_detector_parameters_t;

    // The ways of combining one landmark's hits.
    enum combination_mode_t {
        COMBINE_BEST = 0,          // the hit of highest confidence, the first among equals
        COMBINE_WEIGHTED_MEAN = 1, // confidence-weighted position and geometric mean of the scales
    };

    explicit Landmark_Detector(Detection_Model_Set const& models);
    ~Landmark_Detector() override;

    // Fills the face's landmarks and may change its yaw, roll, confidence and log-likelihood. A face that
    // already has landmarks raises ERR_ALREADY_HAS_LANDMARKS and is left as it was. Without landmark pose
    // determination, a face whose |yaw| is beyond |max_yaw| or whose own sector has no detection is left
    // untouched.
    void detect_landmarks(boost::shared_ptr<Image> const& image, parameters_t parameters, Object& face);

    // One entry per pooled list, in the same order; an entry without a hit above min_confidence has
    // model_category 0. Any mode other than those of combination_mode_t raises ERR_UNIMPLEMENTED.
    static Array<Detected_Object> combine_landmarks(Array<Array_List<Detected_Object>> const& pooled,
                                                    float min_confidence, int mode);

    // The steps of detect_landmarks, open for tests.

    // Five flags: the sectors with a detection; without pose determination only the face's own sector
    // may stay set.
    static Array<bool> select_yaw_sectors(Object const& face, parameters_t const& parameters);
    // 57 flags in model order: the three roll variants of every landmark of every flagged sector.
    static Array<bool> get_model_mask(Array<bool> const& sectors);
    // The upright GRAY patch around the face: x from R(-30 s) to R(30 s), y from R(-13 s) to R(35 s) about
    // the face centre, s the largest scale factor of the flagged sectors' detections; each patch point is
    // the image sampled where rotate_to_image maps it.
    static boost::shared_ptr<Image> extract_face_region(boost::shared_ptr<Image> const& image,
                                                        Object const& face, Array<bool> const& sectors,
                                                        float angle);
    // One region per enabled model, in model order (each landmark's region three times).
    static Array_List<Pyramid_Search_Region>
    build_search_regions(Landmark_Parameters const& extents, Array<bool> const& sectors, Object const& face);
    // The region of one landmark at sector scale s and offset (ox, oy) from the face centre, in patch
    // coordinates at level 0 with 4 levels per octave.
    static Pyramid_Search_Region
    search_region_for_landmark(float s, Point_Generic<float> offset,
                               Landmark_Parameters::landmark_extent_t const& extent);
    // Patch coordinates to image coordinates: rotation by -roll about the origin, then the face centre.
    static void rotate_to_image(Array<Array_List<Detected_Object>> const& results, float roll,
                                Point_Generic<float> centre);
    // The index, among the enabled models' lists, of the first roll variant of landmark j of sector k.
    static int get_model_indices(int k, int j, Array<bool> const& sectors);
    // One list per landmark of sector k with the hits of its three roll variants, in that order. Lists
    // missing from results (a search that returned fewer lists) count as empty.
    static Array<Array_List<Detected_Object>>
    group_detections_by_landmark(Array<Array_List<Detected_Object>> const& results,
                                 Array<bool> const& sectors, int k);
    // The confidence boost and the roll from the two eyes.
    static void update_face_from_landmarks(Object& face);

    // R(v): the nearest integer, halves away from zero (v in single precision, the half in double).
    static int round_half_away(float v);
};
