/*
 * Runs each image through a fixed chain in the calling thread: tracker preparation, face search,
 * landmarks, confidence threshold, template extraction and tracking, with the two tracker steps
 * taken only when tracking is on. The constructor fills slot 0 of the base's three arrays, which
 * the later calls use without a check. Images of a video go in frame by frame, since the tracker
 * and the frame number carry over from call to call.
 */
#include "core/detection/threaded/online_face_detector.hpp"

#include "core/detection/models/detection_model_manager.hpp"
#include "core/general/exception.hpp"
#include "core/recognition/models/recognition_model_manager.hpp"
#include "core/types/array_list.hpp"

namespace {

// The library's messages name fixed lines of this source.
constexpr int finalize_without_tracking_line = 100;
constexpr int completed_tracks_without_tracking_line = 108;

} // namespace

Online_Face_Detector::Online_Face_Detector(settings_t const& settings) : Combined_Face_Detector(settings) {
    // With one thread the num_threads values copied from the settings stay as they are; a larger
    // count overrides both.
    if (num_detection_threads > 1) {
        detection_parameters.num_threads = num_detection_threads;
        landmark_parameters.num_threads = num_detection_threads;
    }
    detectors = Array<boost::shared_ptr<Detector>>(1);
    landmark_detectors = Array<boost::shared_ptr<Landmark_Detector>>(1);
    template_extractors = Array<boost::shared_ptr<Template_Extractor>>(1);

    Detection_Model_Manager& models =
        Detection_Model_Manager::instance(settings.models_directory, "detection");
    detectors[0].reset(new Detector(models.get_models(settings.detection_model_category)));
    landmark_detectors[0].reset(new Landmark_Detector(models.get_models(settings.landmark_model_category)));
    Recognition_Model_Manager& recognition =
        Recognition_Model_Manager::instance(settings.models_directory, "recognition");
    extraction_parameters_t const& e = settings.extraction_parameters;
    template_extractors[0].reset(
        new Template_Extractor(recognition.get_model_group(static_cast<Recognition_Template_Type>(
                                   settings.extraction_recognizer_type)),
                               e.yaw_tolerance, e.thread_count, e.reserved, e.extract_thumbnails));
}

Online_Face_Detector::~Online_Face_Detector() = default;

Array<Object> Online_Face_Detector::detect_faces(boost::shared_ptr<Image> const& image) {
    Tracker::frame_input_t frame;
    frame.frame_number = frame_number;
    frame.image = image;
    ++frame_number;

    Array_List<Object> kept;
    // Writes its results, such as the shot score, into frame, so the same frame object must go on
    // to track_objects.
    if (tracking_enabled) tracker.pre_process(frame);

    Array_List<Object> faces;
    // This branch hands the landmark detector to the search whatever automatic_landmarks says; the
    // base refuses best-face mode unless landmarks are enabled.
    if (detect_best_face_only) {
        faces =
            detectors[0]->detect(image, detection_parameters, landmark_parameters, *landmark_detectors[0], 1);
    } else {
        faces = detectors[0]->search_image(image, detection_parameters);
        if (landmark_parameters.enabled && automatic_landmarks)
            for (Object& face : faces)
                landmark_detectors[0]->detect_landmarks(image, landmark_parameters, face);
    }
    // Landmarks are already searched here, so dropped faces cost that work too, but templates are
    // extracted for kept faces only. With tracking, the base has replaced this threshold by the
    // tracker's confidence cutoff.
    for (Object const& face : faces)
        if (face.detection.confidence > detection_parameters.user_threshold) kept.append(face);
    for (Object& face : kept)
        template_extractors[0]->extract(image, face);

    if (!tracking_enabled) return kept.to_array();
    frame.objects = kept.to_array();
    // Also reached when no face was kept, so the tracker still receives the empty frame.
    tracker.track_objects(frame);
    return tracker.get_latest_frame_objects();
}

void Online_Face_Detector::detect_landmarks(boost::shared_ptr<Image> const& image, Object& face) {
    landmark_detectors[0]->detect_landmarks(image, landmark_parameters, face);
}

void Online_Face_Detector::finalize_tracks() {
    if (!tracking_enabled)
        ::raise_exception(ERR_UNSUPPORTED_USE, "finalize_tracks", __FILE__, finalize_without_tracking_line);
    tracker.finalize_tracks();
}

Array<Track> Online_Face_Detector::get_completed_tracks() {
    if (!tracking_enabled)
        ::raise_exception(ERR_UNSUPPORTED_USE, "get_completed_tracks", __FILE__,
                          completed_tracks_without_tracking_line);
    // Fetch before clearing: the reverse order would lose the tracks. A second call returns only
    // tracks completed since this one.
    Array<Track> tracks = tracker.get_completed_tracks();
    tracker.clear_completed_tracks();
    return tracks;
}
