/*
 * Runs face searches by fitting the search region to the image, building the wavelet pyramid over
 * it and handing that pyramid to the searcher. search_image then merges the per-model hits with
 * the pose model, while search_regions returns them unmerged. detect ranks the faces of
 * search_image and runs landmark detection on them until enough usable ones are found. Both
 * searches work on the detector's own pyramids, so each build replaces the state of the search
 * before it.
 */
#include "core/detection/detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <omp.h>

#include "core/detection/landmark_detector.hpp"
#include "core/detection/object_array_manipulation.hpp"
#include "core/detection/pose_determination.hpp"
#include "core/general/exception.hpp"

namespace {

// Drops the image pyramid's reference to the searched image on every way out of a search.
class image_release {
  public:
    explicit image_release(Image_Pyramid& pyramid) : pyramid_(pyramid) {}
    ~image_release() { pyramid_.release_image(); }
    image_release(image_release const&) = delete;
    image_release& operator=(image_release const&) = delete;

  private:
    Image_Pyramid& pyramid_;
};

} // namespace

// The pyramid and the searcher get the address of the member copy, not of the argument, so
// model_set must stay declared before them.
Detector::Detector(Detection_Model_Set const& models)
    : model_set(models), wavelet_pyramid(&model_set), searcher(&model_set) {}

Detector::~Detector() = default;

Array_List<Object> Detector::search_image(boost::shared_ptr<Image> const& image,
                                          detection_parameters_t parameters) {
    if (!model_set.pose_model) VMK_RAISE(ERR_UNSUPPORTED_USE, "the model set has no pose model");
    auto const [width, height] = model_set.get_min_window();
    // parameters is this call's own copy, so fitting the region here leaves the caller's settings
    // unchanged.
    parameters.search_region.restrict(image->get_rect(), width, height, parameters.adaptive_min_size,
                                      parameters.adaptive_max_size);
    if (parameters.search_region.level_region().region.is_empty()) return Array_List<Object>();
    omp_set_num_threads(std::max(1, parameters.num_threads));

    // Declared before build, so the image reference is also dropped when build, the search or the
    // merging throws.
    image_release const release(wavelet_pyramid.image_pyramid());
    wavelet_pyramid.build(image, parameters.search_region);
    Array<Array_List<Detected_Object>> const detections = searcher.search(wavelet_pyramid, parameters);
    // The cut lies 1.21 below the user threshold but never under -1: a user threshold of 2 gives
    // 0.79, while 0 gives -1.
    float const threshold = std::max(-1.0f, parameters.user_threshold - 1.21f);
    Array_List<Object> faces = pose_determination::arbitrate(detections, *model_set.pose_model, threshold);
    if (parameters.extract_thumbnails)
        for (Object& face : faces)
            face.extract_thumbnail(image);
    return faces;
}

Array<Array_List<Detected_Object>>
Detector::search_regions(boost::shared_ptr<Image> const& image,
                         Array_List<Pyramid_Search_Region> const& regions) {
    detection_parameters_t parameters;
    parameters.search_region = Pyramid_Search_Region(0, 4);
    parameters.adaptive_min_size = 0.0f;
    parameters.adaptive_max_size = 1.0f;
    // The lowest finite float in effect switches off the cut on each model's final scores, so weak
    // detections reach the caller too.
    parameters.pre_pose_threshold = std::numeric_limits<float>::lowest();
    parameters.user_threshold = 0.0f;
    parameters.num_threads = 0;
    parameters.tdsc_threshold = 3.0f;
    parameters.tdsc_levels = 5;
    parameters.c2f_levels = 1;
    parameters.c2f_radius = 8;
    parameters.use_tdsc = false;
    parameters.use_c2f = false;
    parameters.use_arbitation = true;
    parameters.extract_thumbnails = false;
    // Must come before regions[0] is read below.
    if (regions.count() == 0) return Array<Array_List<Detected_Object>>(0);

    // One merged area lets a single pyramid serve all the models; the separate regions still go to
    // the searcher, which needs them to confine each model.
    Pyramid_Search_Region merged = regions[0];
    for (Pyramid_Search_Region const& r : regions)
        merged.merge(r);
    auto const [width, height] = model_set.get_min_window();
    merged.restrict(image->get_rect(), width, height, 0.0f, 1.0f);
    parameters.search_region = merged;
    if (merged.level_region().region.is_empty()) return Array<Array_List<Detected_Object>>(0);

    image_release const release(wavelet_pyramid.image_pyramid());
    wavelet_pyramid.build(image, parameters.search_region);
    return searcher.search_multiple_regions(wavelet_pyramid, parameters, regions);
}

Array_List<Object> Detector::detect(boost::shared_ptr<Image> const& image, detection_parameters_t parameters,
                                    landmark_detector_parameters_t landmark_parameters,
                                    Landmark_Detector& landmark_detector, int max_faces) {
    Array_List<Object> const found = search_image(image, parameters);
    Array<Object> const ranked =
        object_array_manipulation::sort_by_quality(found.to_array(), landmark_parameters.max_yaw);
    Array_List<Object> best;
    // Landmark detection is skipped for the faces left once enough have qualified. A max_faces of
    // 0 gives an empty result, and a negative one never equals the count, so every face is tried.
    for (int i = 0; i < ranked.size() && best.count() != max_faces; ++i) {
        // A reference, so that the record given its landmarks is the same one tested and appended
        // below.
        Object& face = ranked[i];
        landmark_detector.detect_landmarks(image, landmark_parameters, face);
        // Landmark pose determination needs both eyes and the nose, and a yaw the landmarks cover.
        if (landmark_parameters.max_yaw > std::fabs(face.detection.yaw) &&
            face.can_use_landmark_pose_determination())
            best.append(face);
    }
    return best;
}
