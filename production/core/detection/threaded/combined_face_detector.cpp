#include "core/detection/threaded/combined_face_detector.hpp"

#include "core/general/exception.hpp"

namespace {

// Errors of the constructor name the constructor and fixed lines of this source, as the library's
// messages always have.
constexpr char const* constructor_name = "Combined_Face_Detector";
constexpr int best_face_needs_landmarks_line = 32;
constexpr int extraction_needs_landmarks_line = 36;
constexpr int extraction_excludes_tracking_line = 40;

} // namespace

Combined_Face_Detector::Combined_Face_Detector(settings_t const& settings)
    : detect_best_face_only(settings.detect_best_face_only),
      automatic_landmarks(settings.automatic_landmarks), tracking_enabled(settings.tracking_enabled),
      tracker(settings.tracking_settings), frame_number(0),
      num_detection_threads(settings.num_detection_threads),
      detection_parameters(settings.detection_parameters), landmark_parameters(settings.landmark_parameters) {
    // The best face is the best one whose landmarks allow pose determination.
    if (settings.detect_best_face_only && !settings.landmark_parameters.enabled)
        raise_exception(ERR_UNSUPPORTED_USE, constructor_name, __FILE__, best_face_needs_landmarks_line);
    // Templates are placed by the landmarks.
    if (settings.extraction_recognizer_type != 0 && !settings.landmark_parameters.enabled)
        raise_exception(ERR_UNSUPPORTED_USE, constructor_name, __FILE__, extraction_needs_landmarks_line);
    if (settings.tracking_enabled && settings.extraction_recognizer_type != 0)
        raise_exception(ERR_UNSUPPORTED_USE, constructor_name, __FILE__, extraction_excludes_tracking_line);
    // With tracking, which detections become faces is the tracker's decision.
    if (settings.tracking_enabled)
        detection_parameters.user_threshold = tracker.get_detection_confidence_cutoff();
}

Combined_Face_Detector::~Combined_Face_Detector() = default;
