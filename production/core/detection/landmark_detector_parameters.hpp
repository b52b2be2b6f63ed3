#pragma once

// The settings of a landmark search, apart from the landmark detector so that the best-face search of the
// plain Detector can take them without the landmark detector's declaration. Callers name the record
// Landmark_Detector::parameters_t.

struct landmark_detector_parameters_t {
    // Landmark yaw limit in degrees (the context's landmark range: 18, 36, 90 or 90).
    float max_yaw = 18.0f;
    // A hit takes part in the combination only when its confidence is strictly greater.
    float min_confidence = 0.0f;
    // Threads of the call's parallel loops; 0 or less means one.
    int num_threads = 0;
    // Landmarks enabled; read by the callers, not by the landmark search itself.
    bool enabled = false;
    // Search every yaw sector that has a detection and take the face's yaw from the landmarks.
    bool use_landmark_pose_determination = false;
};
