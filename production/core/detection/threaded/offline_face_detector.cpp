#include "core/detection/threaded/offline_face_detector.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/threaded/detection_job_hook.hpp"
#include "core/general/exception.hpp"
#include "core/recognition/models/recognition_model_manager.hpp"

namespace {

// The library's messages name fixed lines of this source.
constexpr int submit_callback_failed_line = 55;
constexpr int run_callback_failed_line = 141;
constexpr int all_frame_objects_with_tracking_line = 208;
constexpr int offline_completed_tracks_without_tracking_line = 229;
constexpr int latest_frame_results_without_tracking_line = 237;

} // namespace

#ifdef VMK_DETECTION_JOB_HOOK
namespace detection_job_hook {
namespace {
std::atomic<hook_t> installed_hook{nullptr};
std::atomic<void*> installed_argument{nullptr};
} // namespace

void set(hook_t hook, void* argument) {
    installed_argument = argument;
    installed_hook = hook;
}

void call(std::int32_t frame_number, int worker_index) {
    if (hook_t const hook = installed_hook) hook(frame_number, worker_index, installed_argument);
}
} // namespace detection_job_hook
#endif

// ---- Threaded_Tracker ----

Threaded_Tracker::Threaded_Tracker(Tracker* tracker, results_callback_t results_callback,
                                   void* callback_argument)
    : tracker(tracker), results_callback(results_callback), callback_argument(callback_argument) {}

void Threaded_Tracker::submit(Tracker::frame_input_t const& frame, bool call_back) {
    boost::lock_guard<boost::mutex> lock(mutex);
    pending_frames.push(pending_frame_t{frame, call_back});
    bool callback_failed = false;
    std::exception_ptr first_failure;
    while (!pending_frames.empty() &&
           pending_frames.top().frame.frame_number == tracker->num_frames_tracked()) {
        pending_frame_t next = pending_frames.top();
        pending_frames.pop();
        try {
            tracker->track_objects(next.frame);
        } catch (...) {
            // The failed frame stays counted, so the frames after it still have their turn.
            if (!first_failure && !callback_failed) first_failure = std::current_exception();
            if (tracker->num_frames_tracked() != next.frame.frame_number + 1) break;
            continue;
        }
        if (next.call_back && results_callback != nullptr &&
            results_callback(next.frame.frame_number, next.frame.image, tracker->get_latest_frame_objects(),
                             callback_argument) != 0 &&
            !first_failure)
            callback_failed = true;
    }
    if (first_failure) std::rethrow_exception(first_failure);
    if (callback_failed)
        ::raise_exception(ERR_CALLBACK_ERROR, "submit", __FILE__, submit_callback_failed_line);
}

void Threaded_Tracker::pre_process(Tracker::frame_input_t& frame) {
    boost::lock_guard<boost::mutex> lock(mutex);
    tracker->pre_process(frame);
}

Array<Object> Threaded_Tracker::get_latest_frame_objects(std::int32_t& frame_number) {
    boost::lock_guard<boost::mutex> lock(mutex);
    frame_number = tracker->num_frames_tracked() - 1;
    return tracker->get_latest_frame_objects();
}

Array<Track> Threaded_Tracker::take_completed_tracks() {
    boost::lock_guard<boost::mutex> lock(mutex);
    Array<Track> tracks = tracker->get_completed_tracks();
    tracker->clear_completed_tracks();
    return tracks;
}

void Threaded_Tracker::finalize_tracks() {
    boost::lock_guard<boost::mutex> lock(mutex);
    tracker->finalize_tracks();
}

int Threaded_Tracker::count_pending_frames() {
    boost::lock_guard<boost::mutex> lock(mutex);
    return int(pending_frames.size());
}

// ---- Detection_Job ----

void Detection_Job::run(int worker_index) {
    if (tracking_enabled) {
        Tracker::frame_input_t tracked = frame;
        try {
            tracked.objects = find_faces(worker_index);
        } catch (...) {
            // The tracker takes frames strictly in order: a frame whose detection failed still takes its
            // turn, with no faces and no callback, so that the later frames are not held back for ever. The
            // job's own failure is what reaches the caller.
            tracked.objects = Array<Object>();
            try {
                threaded_tracker->submit(tracked, false);
            } catch (...) {
            }
            throw;
        }
        threaded_tracker->submit(tracked);
        return;
    }

    Array<Object> const stored = find_faces(worker_index);
    {
        // The lock guards the slot write only; the callback runs without it, so a slow callback never
        // holds up the caller appending the next slot.
        boost::lock_guard<boost::mutex> lock(*frame_results_lock);
        if (frame_slot < 0 || frame_slot >= frame_results->count())
            VMK_RAISE(ERR_FATAL, "A detection job's slot lies outside its frame results.");
        (*frame_results)[frame_slot] = stored;
    }
    if (results_callback != nullptr &&
        results_callback(frame.frame_number, frame.image, stored, callback_argument) != 0)
        ::raise_exception(ERR_CALLBACK_ERROR, "run", __FILE__, run_callback_failed_line);
}

Array<Object> Detection_Job::find_faces(int worker_index) {
#ifdef VMK_DETECTION_JOB_HOOK
    detection_job_hook::call(frame.frame_number, worker_index);
#endif
    boost::shared_ptr<Image> const& image = frame.image;
    Detector& detector = *(*detectors)[worker_index];
    Landmark_Detector& landmark_detector = *(*landmark_detectors)[worker_index];

    Array_List<Object> faces;
    if (detect_best_face_only) {
        faces = detector.detect(image, detection_parameters, landmark_parameters, landmark_detector, 1);
    } else {
        faces = detector.search_image(image, detection_parameters);
        // Landmarks follow the enabled flag alone here; the serial detector also asks for automatic ones.
        if (landmark_parameters.enabled)
            for (Object& face : faces)
                landmark_detector.detect_landmarks(image, landmark_parameters, face);
    }
    Array_List<Object> kept;
    for (Object const& face : faces)
        if (face.detection.confidence > detection_parameters.user_threshold) kept.append(face);
    Template_Extractor const& extractor = *(*template_extractors)[worker_index];
    for (Object& face : kept)
        extractor.extract(image, face);
    return kept.to_array();
}

// ---- Offline_Face_Detector ----

Offline_Face_Detector::Offline_Face_Detector(settings_t const& settings)
    : Combined_Face_Detector(settings), frame_results(std::make_shared<Detection_Job::frame_results_t>()),
      results_callback(settings.results_callback), callback_argument(settings.callback_argument) {
    // A ring of one slot is always full, and a pool needs a worker: either would leave the first
    // add_image_to_queue waiting forever.
    if (settings.image_queue_size < 2)
        VMK_RAISE(ERR_UNSUPPORTED_USE, "The image queue size must be at least 2.");
    if (settings.num_detection_threads < 1)
        VMK_RAISE(ERR_UNSUPPORTED_USE, "At least one detection thread is needed.");

    threaded_tracker.reset(new Threaded_Tracker(&tracker, results_callback, callback_argument));
    worker_pool = Worker_Pool::create(num_detection_threads);
    job_runner =
        std::make_unique<Fixed_Queue_Job_Runner<Detection_Job>>(worker_pool, settings.image_queue_size);

    detectors = Array<boost::shared_ptr<Detector>>(num_detection_threads);
    landmark_detectors = Array<boost::shared_ptr<Landmark_Detector>>(num_detection_threads);
    template_extractors = Array<boost::shared_ptr<Template_Extractor>>(num_detection_threads);
    Detection_Model_Manager& models =
        Detection_Model_Manager::instance(settings.models_directory, "detection");
    Recognition_Model_Manager& recognition =
        Recognition_Model_Manager::instance(settings.models_directory, "recognition");
    extraction_parameters_t const& e = settings.extraction_parameters;
    for (int i = 0; i < num_detection_threads; ++i) {
        detectors[i].reset(new Detector(models.get_models(settings.detection_model_category)));
        landmark_detectors[i].reset(
            new Landmark_Detector(models.get_models(settings.landmark_model_category)));
        template_extractors[i].reset(
            new Template_Extractor(recognition.get_model_group(static_cast<Recognition_Template_Type>(
                                       settings.extraction_recognizer_type)),
                                   e.yaw_tolerance, e.thread_count, e.reserved, e.extract_thumbnails));
    }
}

Offline_Face_Detector::~Offline_Face_Detector() {
    // Queued images that no thread has started are never detected. The runner's destructor closes the
    // queue, waits for the running jobs and discards a recorded failure.
    try {
        job_runner->clear_jobs();
    } catch (...) {
        // Only the thread library itself fails here; the jobs then still run before the runner goes.
    }
    job_runner.reset();
}

void Offline_Face_Detector::recover() noexcept {
    try {
        job_runner->restart();
    } catch (...) {
        // Only a failure of the thread library itself can reach here; the next drain reports it.
    }
}

void Offline_Face_Detector::drain() {
    try {
        job_runner->restart();
    } catch (...) {
        recover();
        throw;
    }
}

void Offline_Face_Detector::add_image_to_queue(boost::shared_ptr<Image> const& image) {
    Detection_Job job;
    job.frame.frame_number = frame_number;
    job.frame.image = image;
    if (tracking_enabled) threaded_tracker->pre_process(job.frame);
    job.frame_slot = frame_number;
    if (!tracking_enabled) {
        boost::lock_guard<boost::mutex> lock(frame_results_lock);
        frame_results->append(Array<Object>());
        job.frame_results = frame_results;
    }
    job.detection_parameters = detection_parameters;
    job.landmark_parameters = landmark_parameters;
    job.detect_best_face_only = detect_best_face_only;
    job.tracking_enabled = tracking_enabled;
    job.detectors = &detectors;
    job.landmark_detectors = &landmark_detectors;
    job.template_extractors = &template_extractors;
    job.threaded_tracker = threaded_tracker.get();
    job.frame_results_lock = &frame_results_lock;
    job.results_callback = results_callback;
    job.callback_argument = callback_argument;

    // From here on the frame is queued, also when this call reports an earlier job's failure, so frame
    // numbers and slots stay in step and the tracker never waits for a frame that never comes.
    ++frame_number;
    bool const queued = job_runner->push_job(job);
    try {
        job_runner->start();
    } catch (...) {
        recover();
        // The push gave up only because every worker had left; now they take jobs again.
        if (!queued) job_runner->push_job(job);
        throw;
    }
}

Array_List<Array<Object>> Offline_Face_Detector::get_all_frame_objects() {
    if (tracking_enabled)
        ::raise_exception(ERR_UNSUPPORTED_USE, "get_all_frame_objects", __FILE__,
                          all_frame_objects_with_tracking_line);
    drain();
    Array_List<Array<Object>> const collected = *frame_results;
    {
        boost::lock_guard<boost::mutex> lock(frame_results_lock);
        frame_results = std::make_shared<Detection_Job::frame_results_t>();
    }
    frame_number = 0;
    return collected;
}

Array<Object> Offline_Face_Detector::get_latest_frame_results(std::int32_t& frame_number_out) {
    if (!tracking_enabled)
        ::raise_exception(ERR_UNSUPPORTED_USE, "get_latest_frame_results", __FILE__,
                          latest_frame_results_without_tracking_line);
    return threaded_tracker->get_latest_frame_objects(frame_number_out);
}

void Offline_Face_Detector::finalize_tracks() {
    drain();
    threaded_tracker->finalize_tracks();
}

Array<Track> Offline_Face_Detector::get_completed_tracks() {
    if (!tracking_enabled)
        ::raise_exception(ERR_UNSUPPORTED_USE, "get_completed_tracks", __FILE__,
                          offline_completed_tracks_without_tracking_line);
    return threaded_tracker->take_completed_tracks();
}
