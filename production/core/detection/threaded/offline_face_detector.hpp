#pragma once

// The batch face detector of a context. The caller's thread queues images with add_image_to_queue; a pool
// of detection threads finds their faces in parallel, each thread with its own detector, landmark detector
// and template extractor. Without tracking, each frame's faces land in its slot of the per-frame results,
// collected by get_all_frame_objects; with tracking, the Threaded_Tracker hands finished frames to the
// tracker strictly in frame-number order. A results callback sees each frame's faces as soon as they are
// known (without tracking in completion order, from several threads at once; with tracking in frame
// order).
//
// Failures on a detection thread reach the caller's thread at its next add_image_to_queue,
// get_all_frame_objects or finalize_tracks, as an Exception with the job's code. The detector stays
// usable: the runner is registered again, so jobs still queued run and later calls work. The call that
// reports a failure has queued its own image all the same, and a collection that fails is kept whole for
// the next one.
//
// Locks, never two held at once: the job queue's mutex; frame_results_lock, which guards only the slot
// list (callbacks run after it is released); the Threaded_Tracker's mutex, which serialises every use of
// the tracker (pre-processing in the caller's thread included) and, with tracking, the callback. A
// callback must not call back into the detector.
//
// The caller's operations are not safe against each other from several threads. A queued image belongs to
// its detection thread until its frame is done: an image builds its channels on first use, so the caller
// neither uses it meanwhile nor queues the same image twice at once.

#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "core/detection/threaded/combined_face_detector.hpp"
#include "core/general/threading/queued_job_runner.hpp"
#include "core/tracking/tracker.hpp"

// Puts frames that detection threads finish in any order back into frame order before the tracker sees
// them. Every use of the tracker by its detector goes through here, under one mutex.
class Threaded_Tracker {
  public:
    using results_callback_t = Combined_Face_Detector::results_callback_t;

    // tracker is not owned and outlives this object.
    Threaded_Tracker(Tracker* tracker, results_callback_t results_callback, void* callback_argument);

    // Adds the frame to the pending frames, then tracks every pending frame whose turn has come, in
    // order, each followed by the callback with the tracked faces (not for a frame given with
    // call_back false, nor for one whose tracking failed). A frame leaves the pending frames before it is
    // tracked, so neither a failing callback nor a failing track_objects stalls the later frames: the
    // first failure (ERR_CALLBACK_ERROR for a callback, or what track_objects raised) is raised once the
    // frames whose turn had come are tracked.
    void submit(Tracker::frame_input_t const& frame, bool call_back = true);

    void pre_process(Tracker::frame_input_t& frame);
    // The tracked faces of the latest tracked frame; frame_number becomes its number (-1 before any).
    Array<Object> get_latest_frame_objects(std::int32_t& frame_number);
    // The completed tracks, handed out once.
    Array<Track> take_completed_tracks();
    void finalize_tracks();
    // Frames finished but waiting for an earlier one.
    int count_pending_frames();

  private:
    struct pending_frame_t {
        Tracker::frame_input_t frame;
        bool call_back = true;
    };
    // The smallest frame number on top, numbers compared as unsigned.
    struct later_frame {
        bool operator()(pending_frame_t const& a, pending_frame_t const& b) const {
            return std::uint32_t(a.frame.frame_number) > std::uint32_t(b.frame.frame_number);
        }
    };

    boost::mutex mutex;
    Tracker* tracker;
    std::priority_queue<pending_frame_t, std::vector<pending_frame_t>, later_frame> pending_frames;
    results_callback_t results_callback;
    void* callback_argument;
};

// One queued image with everything a detection thread needs to find its faces without touching the
// detector object. Copies share the image, the faces and the results list. The empty job (what free queue
// slots hold) has no image and null pointers and is never run.
struct Detection_Job {
    using frame_results_t = Array_List<Array<Object>>;

    // With tracking, a frame whose detection fails is still handed to the tracker, with no faces, before
    // the failure passes on.
    void run(int worker_index);
    // The frame's faces above the user threshold, with their templates.
    Array<Object> find_faces(int worker_index);

    Tracker::frame_input_t frame;
    std::int32_t frame_slot = -1;
    // The list of the collection the job was queued for, shared: a job never writes into a later one.
    std::shared_ptr<frame_results_t> frame_results;
    detection_parameters_t detection_parameters;
    Landmark_Detector::parameters_t landmark_parameters;
    bool detect_best_face_only = false;
    bool tracking_enabled = false;
    Array<boost::shared_ptr<Detector>> const* detectors = nullptr;
    Array<boost::shared_ptr<Landmark_Detector>> const* landmark_detectors = nullptr;
    Array<boost::shared_ptr<Template_Extractor>> const* template_extractors = nullptr;
    Threaded_Tracker* threaded_tracker = nullptr;
    boost::mutex* frame_results_lock = nullptr;
    Combined_Face_Detector::results_callback_t results_callback = nullptr;
    void* callback_argument = nullptr;
};

class Offline_Face_Detector : public Combined_Face_Detector {
  public:
    // After the base's refusals: an image_queue_size below 2 (a queue that never takes a job) or fewer
    // than one detection thread raises ERR_UNSUPPORTED_USE. Starts no detection.
    explicit Offline_Face_Detector(settings_t const& settings);
    // Drops the queued jobs, waits for the running ones and discards a recorded failure; never throws.
    ~Offline_Face_Detector() override;

    // Queues one frame, waiting while the queue is full. With tracking the frame is pre-processed first:
    // ERR_INCONSISTENT_IMAGE_DIMENSIONS then leaves nothing queued and the frame number unchanged.
    void add_image_to_queue(boost::shared_ptr<Image> const& image);
    // Waits for every queued frame and hands over one slot per image queued since the last collection;
    // the next image is frame 0. Without tracking only.
    Array_List<Array<Object>> get_all_frame_objects();
    // The tracked faces of the latest tracked frame and its number (-1 before any); waits for nothing.
    // With tracking only.
    Array<Object> get_latest_frame_results(std::int32_t& frame_number);
    // Waits for every queued frame, then closes all open tracks.
    void finalize_tracks() override;
    // The tracks completed so far, handed out once; waits for nothing. With tracking only.
    Array<Track> get_completed_tracks() override;

    // Frames finished but waiting for an earlier one (with tracking).
    int count_pending_frames() { return threaded_tracker->count_pending_frames(); }

  private:
    // Finishes the runner (every queued job runs) and registers it again; a reported failure leaves the
    // runner registered before it propagates.
    void drain();
    // After a reported failure: the runner is finished; register it again so that jobs still queued run.
    void recover() noexcept;

    std::shared_ptr<Detection_Job::frame_results_t> frame_results;
    boost::mutex frame_results_lock;
    boost::shared_ptr<Threaded_Tracker> threaded_tracker;
    boost::shared_ptr<Worker_Pool> worker_pool;
    std::unique_ptr<Fixed_Queue_Job_Runner<Detection_Job>> job_runner;
    results_callback_t results_callback;
    void* callback_argument;
};
