#pragma once

// The common base of a context's two face detectors: the serial one (one image per call in the caller's
// thread) and the batch one (a bounded queue of images worked by detection threads). It copies the
// detector settings, refuses the feature combinations that cannot work, and holds what both modes share:
// one detector, landmark detector and template extractor per detection thread (filled by the subclass),
// the face tracker, the frame counter and the copies of the search and landmark settings.
//
// settings_t is also the record a context keeps: its default member values are those of a context before
// its public settings are applied, so a record built with no further assignment is a valid context record.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "core/detection/detection_parameters.hpp"
#include "core/detection/detector.hpp"
#include "core/detection/landmark_detector.hpp"
#include "core/detection/object.hpp"
#include "core/recognition/template_extractor.hpp"
#include "core/tracking/tracker.hpp"
#include "core/types/array.hpp"

class Image;

class Combined_Face_Detector {
  public:
    // Receives each finished frame in batch mode: the frame number, the frame's image, its faces and the
    // argument given with the function. 0 is success; any other value fails the detector's call with
    // ERR_CALLBACK_ERROR.
    using results_callback_t = std::int32_t (*)(std::int32_t frame_number,
                                                boost::shared_ptr<Image> const& image,
                                                Array<Object> const& faces, void* argument);

    // What the template extractors are built with.
    struct extraction_parameters_t {
        float yaw_tolerance = 5.99f;
        std::int32_t thread_count = 0;
        std::int32_t reserved = 0;
        bool extract_thumbnails = false;
    };

    struct settings_t {
        // Detection threads in batch mode; the search and landmark thread count in serial mode.
        int num_detection_threads = 1;
        // Capacity of the batch mode's queue.
        int image_queue_size = 40;
        std::string models_directory = "../../../models";
        // The model manager's group of the face detectors and of the landmark detectors (0: none).
        int detection_model_category = 3;
        int landmark_model_category = 0;
        // Only the best face, through the best-face search; needs landmarks.
        bool detect_best_face_only = false;
        detection_parameters_t detection_parameters;
        // Landmarks are found during detection (landmarks enabled and not manual).
        bool automatic_landmarks = false;
        Landmark_Detector::parameters_t landmark_parameters;
        bool tracking_enabled = false;
        // Handed to the tracker unchanged.
        Tracker::settings_t tracking_settings;
        // Batch mode only; null when no callback is given.
        results_callback_t results_callback = nullptr;
        void* callback_argument = nullptr;
        // The recognizer type of the template extractors' model group; 0 extracts nothing.
        int extraction_recognizer_type = 0;
        extraction_parameters_t extraction_parameters;
    };

    virtual ~Combined_Face_Detector();
    Combined_Face_Detector(Combined_Face_Detector const&) = delete;
    Combined_Face_Detector& operator=(Combined_Face_Detector const&) = delete;

    // Closes every open track (tracking detectors); see the subclasses.
    virtual void finalize_tracks() = 0;
    // The completed tracks not yet handed out; see the subclasses.
    virtual Array<Track> get_completed_tracks() = 0;

    // One element per detection thread, filled by the subclass.
    Array<boost::shared_ptr<Detector>> detectors;
    Array<boost::shared_ptr<Landmark_Detector>> landmark_detectors;
    Array<boost::shared_ptr<Template_Extractor>> template_extractors;
    bool detect_best_face_only;
    bool automatic_landmarks;
    bool tracking_enabled;
    // Always built from the tracking settings; fed only with tracking on.
    Tracker tracker;
    // The number the next image gets; grows by one per image in both modes.
    int frame_number = 0;
    int num_detection_threads;
    // Its user_threshold is the face confidence threshold of both modes (the tracker's threshold when
    // tracking is on).
    detection_parameters_t detection_parameters;
    Landmark_Detector::parameters_t landmark_parameters;

  protected:
    // Refuses, with ERR_UNSUPPORTED_USE and in this order: the best face only without landmarks,
    // template extraction without landmarks, template extraction with tracking.
    explicit Combined_Face_Detector(settings_t const& settings);
};
