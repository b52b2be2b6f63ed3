// The batch detector over the generator's "pattern" models, whose face models fire at one window of the
// "square" scenes and nowhere in blank pictures. Order between threads is chosen through gates in results
// callbacks and the detection job hook, and observed through records of events, never through time. Every
// queued frame is an image of its own: an image builds its channels on first use and is not shared
// between threads that search it at once.

#include "core/detection/threaded/offline_face_detector.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/threaded/detection_job_hook.hpp"
#include "core/detection/threaded/online_face_detector.hpp"
#include "core/detection/threaded/tests/detector_test_support.hpp"
#include "core/general/exception.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/general/threading/tests/test_jobs.hpp"

namespace offline_face_detector_test_cases {

namespace {

using detector_test::blank;
using detector_test::bytes_of;
using detector_test::scene;
using detector_test::settings_for;
using detector_test::settings_with_landmarks;
using detector_test::two_faces;
using settings_t = Combined_Face_Detector::settings_t;
using threading_test::counter;
using threading_test::event_record;
using threading_test::gate;

// A results callback that forwards to a std::function, so that each test says what its callback does.
using callback_body = std::function<int(int frame_number, Array<Object> const& faces)>;

std::int32_t forward_callback(std::int32_t frame_number, boost::shared_ptr<Image> const&,
                              Array<Object> const& faces, void* argument) {
    return (*static_cast<callback_body*>(argument))(frame_number, faces);
}

void with_callback(settings_t& settings, callback_body& body) {
    settings.results_callback = &forward_callback;
    settings.callback_argument = &body;
}

// The job hook as a std::function, removed when the test's scope ends.
class job_hook {
  public:
    explicit job_hook(std::function<void(int frame_number)> body) : body_(std::move(body)) {
        detection_job_hook::set(&job_hook::call, this);
    }
    ~job_hook() { detection_job_hook::set(nullptr, nullptr); }

  private:
    static void call(std::int32_t frame_number, int, void* self) {
        static_cast<job_hook*>(self)->body_(frame_number);
    }
    std::function<void(int)> body_;
};

// Runs f and returns the Exception's message, or "" when nothing was thrown; code receives its code.
std::string error_of(std::function<void()> const& f, int* code = nullptr) {
    try {
        f();
    } catch (Exception const& e) {
        if (code) *code = e.code();
        return e.what();
    }
    return "";
}

std::string const source = "production/core/detection/threaded/offline_face_detector.cpp:";

int face_count(Array<Object> const& faces) {
    return faces.size();
}

class OfflineFaceDetector : public detector_test::with_models {};

TEST_F(OfflineFaceDetector, SlotsFollowTheQueueAndHoldTheSerialDetectorsFaces) {
    std::vector<std::string> const scenes = {"square", "blank", "square_shift4", "checker", "square_shift8"};
    std::map<std::string, std::string> expected;
    settings_t const settings = settings_for("pattern");
    int faces_found = 0;
    {
        Online_Face_Detector serial(settings);
        for (std::string const& name : scenes) {
            Array<Object> const faces = serial.detect_faces(scene(name));
            faces_found += face_count(faces);
            expected[name] = bytes_of(faces);
        }
    }
    ASSERT_EQ(faces_found, 3) << "one face in each square scene, none elsewhere";

    for (int threads : {1, 2, 4}) {
        settings_t s = settings;
        s.num_detection_threads = threads;
        Offline_Face_Detector batch(s);
        EXPECT_EQ(batch.get_all_frame_objects().count(), 0) << threads << " threads";
        int const image_count = 40;
        for (int i = 0; i < image_count; ++i)
            batch.add_image_to_queue(scene(scenes[i % scenes.size()]));
        Array_List<Array<Object>> const slots = batch.get_all_frame_objects();
        ASSERT_EQ(slots.count(), image_count) << threads << " threads";
        for (int i = 0; i < image_count; ++i)
            EXPECT_EQ(bytes_of(slots[i]), expected[scenes[i % scenes.size()]])
                << threads << " threads, slot " << i << " (" << scenes[i % scenes.size()] << ")";

        // The next collection starts again at frame 0.
        EXPECT_EQ(batch.frame_number, 0);
        batch.add_image_to_queue(scene("square"));
        Array_List<Array<Object>> const next = batch.get_all_frame_objects();
        ASSERT_EQ(next.count(), 1);
        EXPECT_EQ(bytes_of(next[0]), expected["square"]);
    }
}

TEST_F(OfflineFaceDetector, AFullQueueHoldsTheCallerUntilAJobIsTaken) {
    settings_t settings = settings_for("pattern");
    settings.num_detection_threads = 4;
    settings.image_queue_size = 16;
    counter in_callback;
    gate release;
    callback_body body = [&](int, Array<Object> const&) {
        in_callback.arrive();
        release.wait();
        return 0;
    };
    with_callback(settings, body);
    Offline_Face_Detector batch(settings);

    for (int i = 0; i < 4; ++i)
        batch.add_image_to_queue(blank(40, 40));
    in_callback.wait_for(4); // every worker is held in a callback
    for (int i = 0; i < 15; ++i)
        batch.add_image_to_queue(blank(40, 40));
    EXPECT_EQ(in_callback.value(), 4) << "a job left the queue while every worker was held";

    event_record record;
    std::thread adder([&] {
        batch.add_image_to_queue(blank(40, 40));
        record.add("twentieth queued");
    });
    record.add("opening");
    release.open();
    adder.join();
    EXPECT_EQ(record.events(), (std::vector<std::string>{"opening", "twentieth queued"}));
    EXPECT_EQ(batch.get_all_frame_objects().count(), 20);
    EXPECT_EQ(in_callback.value(), 20);
}

TEST_F(OfflineFaceDetector, TrackedFramesReachTheTrackerAndTheCallbackInFrameOrder) {
    settings_t settings = settings_for("pattern");
    settings.num_detection_threads = 3;
    settings.tracking_enabled = true;
    event_record callbacks;
    callback_body body = [&](int frame_number, Array<Object> const&) {
        callbacks.add(std::to_string(frame_number));
        return 0;
    };
    with_callback(settings, body);
    gate frame_0_may_run;
    job_hook hook([&](int frame_number) {
        if (frame_number == 0) frame_0_may_run.wait();
    });
    Offline_Face_Detector batch(settings);

    std::int32_t latest = 99;
    EXPECT_EQ(batch.get_latest_frame_results(latest).size(), 0);
    EXPECT_EQ(latest, -1);

    for (int i = 0; i < 3; ++i)
        batch.add_image_to_queue(blank(40, 40));
    // Frames 1 and 2 finish while frame 0 is held: they wait in the pending frames. The loop ends on the
    // detector's own state; only CI's timeout guards against a hang.
    while (batch.count_pending_frames() < 2)
        std::this_thread::yield();
    EXPECT_EQ(callbacks.events(), std::vector<std::string>{});
    EXPECT_EQ(batch.get_latest_frame_results(latest).size(), 0);
    EXPECT_EQ(latest, -1);

    frame_0_may_run.open();
    batch.finalize_tracks();
    EXPECT_EQ(callbacks.events(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(batch.count_pending_frames(), 0);
    batch.get_latest_frame_results(latest);
    EXPECT_EQ(latest, 2);
    EXPECT_EQ(batch.get_completed_tracks().size(), 0);
}

TEST_F(OfflineFaceDetector, ModeErrorsAndRefusedSettings) {
    using detector_t = std::unique_ptr<Offline_Face_Detector>;
    struct case_t {
        char const* name;
        bool tracking;
        std::function<void(detector_t&)> call;
        std::string site; // empty: succeeds
    };
    std::int32_t frame = 0;
    case_t const cases[] = {
        {"all frame objects with tracking", true, [](detector_t& d) { d->get_all_frame_objects(); },
         "get_all_frame_objects() at " + source + "208"},
        {"completed tracks without tracking", false, [](detector_t& d) { d->get_completed_tracks(); },
         "get_completed_tracks() at " + source + "229"},
        {"latest frame results without tracking", false,
         [&](detector_t& d) { d->get_latest_frame_results(frame); },
         "get_latest_frame_results() at " + source + "237"},
        {"finalize tracks without tracking", false, [](detector_t& d) { d->finalize_tracks(); }, ""},
        {"completed tracks with tracking", true, [](detector_t& d) { d->get_completed_tracks(); }, ""},
    };
    for (case_t const& c : cases) {
        settings_t settings = settings_for("pattern");
        settings.tracking_enabled = c.tracking;
        detector_t detector = std::make_unique<Offline_Face_Detector>(settings);
        int code = 0;
        std::string const what = error_of([&] { c.call(detector); }, &code);
        if (c.site.empty()) {
            EXPECT_EQ(what, "") << c.name;
            continue;
        }
        EXPECT_EQ(code, ERR_UNSUPPORTED_USE) << c.name;
        EXPECT_NE(what.find(c.site), std::string::npos) << c.name << ": " << what;
    }

    struct refused_t {
        char const* name;
        int queue_size, threads;
    };
    refused_t const refused[] = {{"queue of one slot", 1, 1},
                                 {"queue of no slot", 0, 2},
                                 {"no thread", 16, 0},
                                 {"negative threads", 16, -3}};
    for (refused_t const& r : refused) {
        settings_t settings = settings_for("pattern");
        settings.image_queue_size = r.queue_size;
        settings.num_detection_threads = r.threads;
        int code = 0;
        std::string const what = error_of([&] { Offline_Face_Detector detector(settings); }, &code);
        EXPECT_EQ(code, ERR_UNSUPPORTED_USE) << r.name << ": " << what;
    }
}

TEST_F(OfflineFaceDetector, ATrackedSizeChangeQueuesNothing) {
    settings_t settings = settings_for("pattern");
    settings.tracking_enabled = true;
    event_record callbacks;
    callback_body body = [&](int frame_number, Array<Object> const&) {
        callbacks.add(std::to_string(frame_number));
        return 0;
    };
    with_callback(settings, body);
    Offline_Face_Detector batch(settings);
    batch.add_image_to_queue(blank(40, 40));
    int code = 0;
    error_of([&] { batch.add_image_to_queue(blank(40, 41)); }, &code);
    EXPECT_EQ(code, ERR_INCONSISTENT_IMAGE_DIMENSIONS);
    EXPECT_EQ(batch.frame_number, 1);
    batch.add_image_to_queue(blank(40, 40));
    batch.finalize_tracks();
    EXPECT_EQ(callbacks.events(), (std::vector<std::string>{"0", "1"}));
}

// A callback returning non-zero keeps the frame's faces; the failure is reported once, with code 30 and
// the place of the job, and the detector then collects every frame.
TEST_F(OfflineFaceDetector, ACallbackFailureIsReportedAndEveryFrameIsStillCollected) {
    settings_t settings = settings_for("pattern");
    std::atomic<bool> failed_once{false};
    callback_body body = [&](int frame_number, Array<Object> const&) {
        return frame_number == 1 && !failed_once.exchange(true) ? 1 : 0;
    };
    with_callback(settings, body);
    Offline_Face_Detector batch(settings);

    int reported = 0;
    auto note = [&](std::function<void()> const& f) {
        int code = 0;
        std::string const what = error_of(f, &code);
        if (what.empty()) return;
        ++reported;
        EXPECT_EQ(code, ERR_CALLBACK_ERROR) << what;
        EXPECT_NE(what.find("run() at " + source + "141"), std::string::npos) << what;
    };
    note([&] { batch.add_image_to_queue(scene("square")); });
    note([&] { batch.add_image_to_queue(scene("square")); });
    Array_List<Array<Object>> slots;
    note([&] { slots = batch.get_all_frame_objects(); });
    if (slots.count() == 0) slots = batch.get_all_frame_objects();
    EXPECT_EQ(reported, 1);
    ASSERT_EQ(slots.count(), 2);
    EXPECT_EQ(slots[1].size(), 1) << "the failing frame's faces are not stored";

    for (int i = 0; i < 3; ++i)
        batch.add_image_to_queue(scene("square"));
    Array_List<Array<Object>> const later = batch.get_all_frame_objects();
    ASSERT_EQ(later.count(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(later[i].size(), 1) << "slot " << i;
}

// Both workers fail while the caller waits for room in a full queue: the waiting call ends with the
// failure, its image is still queued, and the frames queued behind the failures are detected.
TEST_F(OfflineFaceDetector, ACallerWaitingForRoomLearnsThatEveryWorkerFailed) {
    settings_t settings = settings_for("pattern");
    settings.num_detection_threads = 2;
    settings.image_queue_size = 3;
    counter in_callback;
    gate release;
    event_record callbacks;
    callback_body body = [&](int frame_number, Array<Object> const&) {
        callbacks.add(std::to_string(frame_number));
        if (frame_number >= 2) return 0;
        in_callback.arrive();
        release.wait();
        return 1;
    };
    with_callback(settings, body);
    Offline_Face_Detector batch(settings);

    batch.add_image_to_queue(blank(40, 40));
    batch.add_image_to_queue(blank(40, 40));
    in_callback.wait_for(2);
    batch.add_image_to_queue(blank(40, 40));
    batch.add_image_to_queue(blank(40, 40)); // the queue is full now
    int blocked_code = 0;
    std::thread blocked([&] { error_of([&] { batch.add_image_to_queue(blank(40, 40)); }, &blocked_code); });
    release.open();
    blocked.join();
    EXPECT_EQ(blocked_code, ERR_CALLBACK_ERROR);

    Array_List<Array<Object>> const slots = batch.get_all_frame_objects();
    EXPECT_EQ(slots.count(), 5);
    std::vector<std::string> seen = callbacks.events();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// With tracking, a failing callback does not hold back later frames.
TEST_F(OfflineFaceDetector, TrackingGoesOnAfterACallbackFailure) {
    settings_t settings = settings_for("pattern");
    settings.tracking_enabled = true;
    event_record callbacks;
    callback_body body = [&](int frame_number, Array<Object> const&) {
        callbacks.add(std::to_string(frame_number));
        return frame_number == 1 ? 1 : 0;
    };
    with_callback(settings, body);
    Offline_Face_Detector batch(settings);

    int reported = 0;
    for (int i = 0; i < 5; ++i) {
        int code = 0;
        std::string const what = error_of([&] { batch.add_image_to_queue(blank(40, 40)); }, &code);
        if (what.empty()) continue;
        ++reported;
        EXPECT_EQ(code, ERR_CALLBACK_ERROR);
        EXPECT_NE(what.find("submit() at " + source + "55"), std::string::npos) << what;
    }
    // A drain that reports the failure has registered the runner again; the next one waits for the rest.
    int code = 0;
    if (!error_of([&] { batch.finalize_tracks(); }, &code).empty()) {
        ++reported;
        EXPECT_EQ(code, ERR_CALLBACK_ERROR);
        batch.finalize_tracks();
    }
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(callbacks.events(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    std::int32_t latest = 0;
    batch.get_latest_frame_results(latest);
    EXPECT_EQ(latest, 4);
}

TEST_F(OfflineFaceDetector, DestroyingWithQueuedJobsAndARecordedFailureDoesNotThrow) {
    settings_t settings = settings_for("pattern");
    counter called;
    callback_body body = [&](int, Array<Object> const&) {
        called.arrive();
        return 1;
    };
    with_callback(settings, body);
    gate frame_0_may_run;
    job_hook hook([&](int frame_number) {
        if (frame_number == 0) frame_0_may_run.wait();
    });
    EXPECT_NO_THROW({
        Offline_Face_Detector batch(settings);
        for (int i = 0; i < 5; ++i)
            batch.add_image_to_queue(blank(40, 40));
        frame_0_may_run.open();
        called.wait_for(1);
    });
    EXPECT_EQ(called.value(), 1) << "a queued frame ran after the detector went";
}

// Jobs search landmarks whenever they are enabled, automatic or not, and the best-face mode keeps at most one
// face per slot: each slot equals the serial detector's faces with automatic landmarks.
TEST_F(OfflineFaceDetector, LandmarksFollowTheEnabledFlagAndTheBestFaceKeepsOne) {
    for (bool best_face_only : {false, true}) {
        settings_t settings = settings_with_landmarks("always");
        settings.detect_best_face_only = best_face_only;
        std::string expected;
        {
            Online_Face_Detector serial(settings);
            Array<Object> const faces = serial.detect_faces(two_faces());
            ASSERT_EQ(faces.size(), best_face_only ? 1 : 2);
            expected = bytes_of(faces);
        }
        settings.automatic_landmarks = false;
        settings.num_detection_threads = 2;
        Offline_Face_Detector batch(settings);
        for (int i = 0; i < 2; ++i)
            batch.add_image_to_queue(two_faces());
        Array_List<Array<Object>> const slots = batch.get_all_frame_objects();
        ASSERT_EQ(slots.count(), 2);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(bytes_of(slots[i]), expected) << (best_face_only ? "best face, " : "") << "slot " << i;
    }
}

std::vector<std::string> numbers(int from, int to, int except = -1) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        if (i != except) out.push_back(std::to_string(i));
    return out;
}

// A frame whose detection job fails still takes its turn in the tracker: the later frames are tracked and
// called back in order, the failed frame has no callback, and its failure reaches the caller once.
TEST_F(OfflineFaceDetector, AFailedDetectionJobDoesNotHoldBackLaterFrames) {
    settings_t settings = settings_for("pattern");
    settings.num_detection_threads = 2;
    settings.tracking_enabled = true;
    event_record callbacks;
    callback_body body = [&](int frame_number, Array<Object> const&) {
        callbacks.add(std::to_string(frame_number));
        return 0;
    };
    with_callback(settings, body);
    job_hook hook([&](int frame_number) {
        if (frame_number == 12) VMK_RAISE(ERR_FATAL, "detection of frame 12 fails");
    });
    Offline_Face_Detector batch(settings);
    int reported = 0;
    for (int i = 0; i < 20; ++i) {
        int code = 0;
        std::string const what = error_of([&] { batch.add_image_to_queue(blank(40, 40)); }, &code);
        if (what.empty()) continue;
        ++reported;
        EXPECT_EQ(code, ERR_FATAL) << what;
    }
    int code = 0;
    if (!error_of([&] { batch.finalize_tracks(); }, &code).empty()) {
        ++reported;
        EXPECT_EQ(code, ERR_FATAL);
        batch.finalize_tracks();
    }
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(callbacks.events(), numbers(0, 19, 12));
    EXPECT_EQ(batch.count_pending_frames(), 0);
    std::int32_t latest = 0;
    batch.get_latest_frame_results(latest);
    EXPECT_EQ(latest, 19);
}

// A track_objects that fails (a face of pitch 5 cannot be outlined) leaves its frame counted; the frames
// whose turn has come are still tracked and called back in order, and the failure is raised afterwards.
TEST(ThreadedTracker, AFailingTrackObjectsDoesNotHoldBackLaterFrames) {
    Tracker::settings_t settings;
    settings.instance_params.num_visual_instances = 2;
    settings.use_shot_boundary = false;
    Tracker tracker(settings);
    event_record callbacks;
    callback_body body = [&](int frame_number, Array<Object> const&) {
        callbacks.add(std::to_string(frame_number));
        return 0;
    };
    Threaded_Tracker threaded(&tracker, &forward_callback, &body);
    auto frame = [](int number, float pitch) {
        Array<Object> faces(1);
        Detected_Object& d = faces[0].detection;
        d.x = 60.0f + 2.0f * number;
        d.y = 60.0f;
        d.scale_factor = 1.0f;
        d.confidence = 1.0f;
        d.pitch = pitch;
        d.width = Detected_Object::window_width;
        d.height = Detected_Object::window_height;
        d.model_category = 1;
        Tracker::frame_input_t f;
        f.frame_number = number;
        f.objects = faces;
        f.image = blank(160, 120);
        return f;
    };
    for (int n : {3, 4, 5, 0, 1})
        threaded.submit(frame(n, 0.0f));
    EXPECT_EQ(callbacks.events(), numbers(0, 1));
    bool failed = false;
    try {
        threaded.submit(frame(2, 5.0f));
    } catch (Exception const& e) {
        failed = true;
        EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED) << e.what();
    } catch (error_code_t code) {
        failed = true;
        EXPECT_EQ(code, ERR_UNIMPLEMENTED);
    }
    EXPECT_TRUE(failed) << "the pitched face was tracked";
    EXPECT_EQ(callbacks.events(), numbers(0, 5, 2));
    EXPECT_EQ(tracker.num_frames_tracked(), 6);
    EXPECT_EQ(threaded.count_pending_frames(), 0);
    threaded.submit(frame(6, 0.0f));
    EXPECT_EQ(callbacks.events(), numbers(0, 6, 2));
}

// A video of 320 x 240 mid grey with the square scene pasted as a sprite whose left edge is at the
// frame's position (top at 56); a negative position hides the sprite.
// From frame checker_from on, the background is the checker scene tiled.
std::vector<boost::shared_ptr<Image>> sprite_video(std::vector<int> const& positions, int checker_from = -1) {
    Byte_Matrix const sprite = detector_test::read_plane(detector_test::models_dir() + "/scenes/square.pgm");
    Byte_Matrix const checker =
        detector_test::read_plane(detector_test::models_dir() + "/scenes/checker.pgm");
    std::vector<boost::shared_ptr<Image>> frames;
    for (int left : positions) {
        bool const swapped = checker_from >= 0 && static_cast<int>(frames.size()) >= checker_from;
        Byte_Matrix canvas(320, 240);
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x)
                canvas.row(y)[x] = swapped ? checker.row(y % checker.height())[x % checker.width()] : 128;
        if (left >= 0)
            for (int y = 0; y < sprite.height(); ++y)
                for (int x = 0; x < sprite.width() && left + x < 320; ++x)
                    canvas.row(y + 56)[left + x] = sprite.row(y)[x];
        frames.push_back(detector_test::gray(canvas));
    }
    return frames;
}

// Positions moving 4 pixels a frame from 16, with the frames in hidden without the sprite.
std::vector<int> moving_sprite(int count, std::vector<std::pair<int, int>> const& hidden = {}) {
    std::vector<int> positions;
    for (int k = 0; k < count; ++k)
        positions.push_back(16 + 4 * k);
    for (auto [from, to] : hidden)
        for (int k = from; k <= to; ++k)
            positions[k] = -1;
    return positions;
}

struct span_t {
    int id, first, last, faces;
    bool operator==(span_t const&) const = default;
};
std::ostream& operator<<(std::ostream& os, span_t const& s) {
    return os << "{id " << s.id << ", frames " << s.first << ".." << s.last << ", " << s.faces << " faces}";
}
std::vector<span_t> spans_of(Array<Track> const& tracks) {
    std::vector<span_t> spans;
    for (Track const& t : tracks)
        spans.push_back({t.id, t.objects[0].tracked_object.frame_number,
                         t.objects[t.objects.size() - 1].tracked_object.frame_number, t.objects.size()});
    return spans;
}
std::string track_bytes(Array<Track> const& tracks) {
    Memory_Writer writer(true);
    write_dictionary(Track::array_to_data_dictionary(tracks), writer);
    return std::string(reinterpret_cast<char const*>(writer.buffer()), writer.size());
}

// The normalised shot scores of a video, as a tracker with shot detection on gives them.
std::vector<float> shot_scores(std::vector<boost::shared_ptr<Image>> const& video) {
    Tracker::settings_t settings;
    Tracker tracker(settings);
    std::vector<float> scores;
    for (std::size_t k = 0; k < video.size(); ++k) {
        Tracker::frame_input_t frame;
        frame.frame_number = static_cast<int>(k);
        frame.image = video[k];
        tracker.pre_process(frame);
        scores.push_back(frame.shot_score);
    }
    return scores;
}

// The cut of the videos below: the background swapped to the checker scene at frame 30 while the sprite
// goes on. Its threshold lies between the scores of the sprite vanishing or appearing and of the swap.
constexpr int cut_frame = 30;
constexpr float cut_threshold = 0.3f;

TEST_F(OfflineFaceDetector, TheCutThresholdSeparatesTheSwapFromTheSprite) {
    std::vector<float> const scores = shot_scores(sprite_video(moving_sprite(40, {{20, 21}}), cut_frame));
    // The first 16 frames fill the shot detector's window.
    for (int k = 16; k < 40; ++k) {
        float const score = scores[static_cast<std::size_t>(k)];
        if (k == cut_frame)
            EXPECT_GT(score, cut_threshold) << "the swap at frame " << k;
        else
            EXPECT_LT(score, cut_threshold)
                << "frame " << k << (k == 20 || k == 22 ? ", the sprite vanishing or appearing" : "");
    }
}

// Videos with known tracks: the serial detector gives each true track exactly once, with its span after
// the trimming rules, and the batch detector with 1, 2 and 4 threads, frames finishing out of order, gives
// the same completed tracks byte for byte.
TEST_F(OfflineFaceDetector, SpriteVideosGiveTheirTrueTracksThroughEveryDetector) {
    // A sprite that stops at 44, is hidden for 20 frames and reappears where it vanished.
    std::vector<int> stops = moving_sprite(8);
    stops.insert(stops.end(), 8, 44);
    stops.insert(stops.end(), 20, -1);
    stops.insert(stops.end(), 16, 44);
    struct case_t {
        char const* what;
        std::vector<int> positions;
        std::vector<span_t> tracks;
        int checker_from = -1;
        bool shot_detection = false;
    };
    std::vector<int> const cut_video = moving_sprite(40, {{20, 21}});
    case_t const cases[] = {
        {"hidden for two frames, it coasts with the same id", moving_sprite(16, {{8, 9}}), {{0, 0, 15, 16}}},
        {"it leaves for good", moving_sprite(16, {{10, 15}}), {{0, 0, 9, 10}}},
        {"hidden for twenty frames, the fragments merge", stops, {{0, 0, 51, 32}}},
        {"a cut with shot detection on ends the track",
         cut_video,
         {{0, 0, 29, 30}, {1, 30, 39, 10}},
         cut_frame,
         true},
        {"a cut with shot detection off", cut_video, {{0, 0, 39, 40}}, cut_frame, false},
    };
    for (case_t const& c : cases) {
        settings_t settings = settings_for("pattern");
        settings.tracking_enabled = true;
        settings.tracking_settings.smoothing_params.smoothing_disabled = true;
        settings.tracking_settings.use_shot_boundary = c.shot_detection;
        settings.tracking_settings.shot_boundary_threshold = cut_threshold;
        int const count = static_cast<int>(c.positions.size());
        std::string expected;
        {
            Online_Face_Detector serial(settings);
            for (boost::shared_ptr<Image> const& frame : sprite_video(c.positions, c.checker_from))
                serial.detect_faces(frame);
            serial.finalize_tracks();
            Array<Track> const tracks = serial.get_completed_tracks();
            EXPECT_EQ(spans_of(tracks), c.tracks) << c.what;
            expected = track_bytes(tracks);
        }
        for (int threads : {1, 2, 4}) {
            settings_t s = settings;
            s.num_detection_threads = threads;
            // With several threads every third frame waits until the frame after it has been taken.
            std::vector<gate> released(static_cast<std::size_t>(count));
            job_hook hook([&](int frame_number) {
                if (threads > 1 && frame_number % 3 == 0 && frame_number + 1 < count)
                    released[static_cast<std::size_t>(frame_number)].wait();
                if (frame_number % 3 == 1) released[static_cast<std::size_t>(frame_number - 1)].open();
            });
            Offline_Face_Detector batch(s);
            for (boost::shared_ptr<Image> const& frame : sprite_video(c.positions, c.checker_from))
                batch.add_image_to_queue(frame);
            batch.finalize_tracks();
            EXPECT_EQ(track_bytes(batch.get_completed_tracks()), expected)
                << c.what << ", " << threads << " threads";
        }
    }
}

} // namespace

} // namespace offline_face_detector_test_cases
