#pragma once

// The serial face detector of a context: each call finds the faces of one image in the calling thread.
// It holds one detector, one landmark detector and one template extractor; with more than one detection
// thread in the settings, those threads run the parallel loops of each single search instead.
//
// One call at a time per detector: it takes no lock.

#include <boost/shared_ptr.hpp>

#include "core/detection/threaded/combined_face_detector.hpp"

class Online_Face_Detector : public Combined_Face_Detector {
  public:
    // The base's refusals come first; model and extractor failures pass through.
    explicit Online_Face_Detector(settings_t const& settings);
    ~Online_Face_Detector() override;

    // The faces whose confidence is strictly above the threshold, with templates when extraction is on;
    // with tracking, the tracker's view of the frame. The frame number advances on every call, also when
    // the call fails.
    Array<Object> detect_faces(boost::shared_ptr<Image> const& image);
    // Landmark detector 0 on the face; a face that already has landmarks raises
    // ERR_ALREADY_HAS_LANDMARKS.
    void detect_landmarks(boost::shared_ptr<Image> const& image, Object& face);

    // Without tracking both raise ERR_UNSUPPORTED_USE. The completed tracks are handed out once.
    void finalize_tracks() override;
    Array<Track> get_completed_tracks() override;
};
