// The face library's start-up and the threads' contexts, on the real library: one start for concurrent
// first requests, the end with the last context and the next start with the path current then, refused
// paths and models, a failing context end, the engine's own settings, and a request during an end.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vmk/context.hpp"
#include "vmk_test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fixture and so a models folder of its own, but the models path and the
// end hook are set through free functions and outlast a test. SetUp therefore sets the path anew
// and TearDown clears the hook.
class Contexts : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running.
        if (vmk_test::models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
        vmk::set_models_path(plain_.path().c_str());
    }
    // The hook set in a test captures that test's locals by reference, so it must not stay set for
    // a later end of the library.
    void TearDown() override { vmk::set_finalize_sdk_hook({}); }

    // A folder the library starts on; contexts that enable nothing need no models.
    db_test::temp_dir plain_;
};

// Fields not named here keep the library's defaults. The round trip in
// TheEnginesDetectionAndRecognitionSettingsMakeContexts compares the whole struct, so those count
// as well.
vmk_settings_type detection_settings() {
    vmk_settings_type s = vmk::get_default_settings();
    s.detection_enabled = 1;
    s.min_size = 3;
    s.max_size = 100;
    s.adaptive_min_size = 0.01f;
    s.adaptive_max_size = 1.0f;
    s.detection_threshold = 0.5f;
    s.use_search_region = 0;
    s.use_serial_face_detection = 1;
    s.num_detection_threads = 1;
    s.search_pruning_aggressiveness = 2;
    s.detect_best_face_only = 0;
    s.extract_thumbnails = 0;
    s.landmarks_enabled = 1;
    s.landmark_range = 3;
    s.manual_landmarks = 0;
    s.tracking_enabled = 0;
    s.extraction_enabled = 1;
    s.recognizer = 0;
    s.automatic_extraction = 1;
    s.automatic_thumbnail_extraction = 0;
    return s;
}

// The counterpart of detection_settings: detection, landmarks, tracking and extraction are off and
// comparison is on.
vmk_settings_type recognition_settings() {
    vmk_settings_type s = vmk::get_default_settings();
    s.detection_enabled = 0;
    s.landmarks_enabled = 0;
    s.tracking_enabled = 0;
    s.extraction_enabled = 0;
    s.comparison_enabled = 1;
    s.recognizer = 0;
    s.num_comparison_threads = 1;
    s.automatic_extraction = 1;
    s.automatic_thumbnail_extraction = 0;
    return s;
}

// Logged once for each successful start, so counting this line counts the starts.
std::string const version_line = "INFO: Visimark SDK 5.2.2";

TEST_F(Contexts, ConcurrentFirstRequestsStartTheLibraryOnce) {
    db_test::captured_log log;
    // Holds both threads until the second arrives, so that their requests come as close together
    // as possible.
    std::latch start(2);
    vmk::context_type contexts[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own slot and the slots are read after the joins, so they need
            // no lock.
            contexts[i] = vmk::initialize_context(vmk::get_default_settings());
        });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(contexts[0] && contexts[1]);
    EXPECT_NE(contexts[0].get(), contexts[1].get());
    EXPECT_EQ(vmk_test::count_of(log, version_line), 1u);
    EXPECT_EQ(vmk_test::count_of(log, "DEBUG: \t\tVisimark: initialize context"), 2u);
    // One context is still alive, so the library has to keep running; the reset of the second one
    // ends it.
    contexts[0].reset();
    EXPECT_EQ(vmk_test::count_of(log, "Visimark: finalize sdk"), 0u);
    contexts[1].reset();
    EXPECT_EQ(vmk_test::count_of(log, "Visimark: finalize context"), 2u);
    EXPECT_EQ(vmk_test::count_of(log, "INFO: Visimark: finalize sdk"), 1u);
}

TEST_F(Contexts, TheLastReleaseEndsTheLibraryAndTheNextRequestStartsItWithTheCurrentPath) {
    db_test::temp_dir second;
    db_test::captured_log log;
    vmk::context_type context = vmk::initialize_context(vmk::get_default_settings());
    // Shares the context with the first handle, so the first reset below releases nothing and the
    // library ends at the second.
    vmk::context_type copy = context;
    // Set while the library runs on the first folder. The new path must show up in the log after
    // the first end, not here.
    vmk::set_models_path(second.path().c_str());
    context.reset();
    copy.reset();
    vmk::context_type again = vmk::initialize_context(vmk::get_default_settings());
    again.reset();
    std::vector<std::string> const lines = log.sink->lines();
    long const first_path = vmk_test::index_of(lines, "INFO: " + plain_.path().string());
    long const first_end = vmk_test::index_of(lines, "INFO: Visimark: finalize sdk");
    long const second_path = vmk_test::index_of(lines, "INFO: " + second.path().string());
    // Searching from second_path skips the version line of the first start.
    long const second_version = vmk_test::index_of(lines, version_line, second_path);
    // The + 1 steps past the first end, which the search would otherwise find again.
    long const second_end = vmk_test::index_of(lines, "INFO: Visimark: finalize sdk", first_end + 1);
    // Checking the first index against 0 is enough: the strict chain below puts each later one
    // above it, so a negative index anywhere breaks the chain.
    EXPECT_GE(first_path, 0);
    EXPECT_LT(first_path, first_end);
    EXPECT_LT(first_end, second_path);
    EXPECT_LT(second_path, second_version);
    EXPECT_LT(second_version, second_end);
    EXPECT_EQ(vmk_test::count_of(log, version_line), 2u);
}

// The library refuses an empty models path, so a path never set makes the start-up call fail; the next
// request tries again.
TEST_F(Contexts, AnEmptyPathFailsTheStartAndTheNextRequestTriesAgain) {
    vmk::set_models_path("");
    db_test::captured_log log;
    try {
        vmk::initialize_context(vmk::get_default_settings());
        ADD_FAILURE() << "a library started without a models path";
    } catch (vmk::error const& e) {
        EXPECT_EQ(e.code(), 15);
    }
    // The entry holds the code, the library's text and the source text of the failing call.
    EXPECT_EQ(vmk_test::count_of(log, "ERROR: Visimark Exception 15: Invalid models path\n"
                                      "\tvmk_initialize_sdk(models_path.c_str())"),
              1u);
    // A refused start counts as no start: no version line, and no end to match one.
    EXPECT_EQ(vmk_test::count_of(log, version_line), 0u);
    EXPECT_EQ(vmk_test::count_of(log, "Visimark: finalize sdk"), 0u);
    vmk::set_models_path(plain_.path().c_str());
    // The context is a temporary that goes at the end of the statement, which ends the library
    // again before the next test.
    EXPECT_TRUE(vmk::initialize_context(vmk::get_default_settings()));
}

TEST_F(Contexts, AFolderWithoutModelsFailsTheFirstContextUntilItIsFilled) {
    db_test::temp_dir folder;
    vmk::set_models_path(folder.path().c_str());
    db_test::captured_log log;
    vmk_settings_type settings = vmk::get_default_settings();
    // With detection on, the context needs models. The start itself accepts the empty folder, so
    // the failure comes from the context call and not from the start as in the test above.
    settings.detection_enabled = 1;
    try {
        vmk::initialize_context(settings);
        ADD_FAILURE() << "a detection context without models";
    } catch (vmk::error const& e) {
        EXPECT_EQ(e.code(), 15);
    }
    std::vector<std::string> const lines = log.sink->lines();
    // The expected log in order: path, version, context attempt, error, end. The end is there
    // because the failed request leaves no context to keep the library running. Entry 0 is a
    // filler, since the first line is checked separately with the folder's path.
    char const* const order[] = {"INFO: ", "INFO: Visimark SDK 5.2.2", "Visimark: initialize context",
                                 "ERROR: Visimark Exception 15: Invalid models path\n"
                                 "\tvmk_initialize_context(settings,&context)",
                                 "INFO: Visimark: finalize sdk"};
    // An ASSERT, because the checks below index entries 0 to 4.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("INFO: " + folder.path().string() + "\n"), std::string::npos) << lines[0];
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_NE(lines[i].find(order[i]), std::string::npos) << "entry " << i << ": " << lines[i];

    // Fills the same folder without setting the path again, so the next request has to look at its
    // contents afresh.
    for (auto const& entry : fs::directory_iterator(fs::path(vmk_test::models_dir()) / "pattern"))
        fs::create_symlink(entry.path(), folder.path() / entry.path().filename());
    EXPECT_TRUE(vmk::initialize_context(settings));
}

TEST_F(Contexts, AFailingContextEndIsAWarningAndTheLibraryStillEnds) {
    db_test::captured_log log;
    vmk::context_type context = vmk::initialize_context(vmk::get_default_settings());
    // Ends the library behind the wrapper's back. The context is then unknown to the library, and
    // the wrapper's own release gets code 3.
    vmk_finalize_sdk();
    // The release happens while a handle is dropped, where an exception would have no good place
    // to go; it has to become a warning.
    EXPECT_NO_THROW(context.reset());
    auto const warnings = log.sink->lines_with("WARNING: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(
        warnings[0].find("WARNING: Visimark: exception during finalize_context 3: Context not initialized\n"),
        std::string::npos)
        << warnings[0];
    EXPECT_EQ(vmk_test::count_of(log, "INFO: Visimark: finalize sdk"), 1u);
    // Ended: the next request starts the library again.
    EXPECT_TRUE(vmk::initialize_context(vmk::get_default_settings()));
    EXPECT_EQ(vmk_test::count_of(log, version_line), 2u);
}

TEST_F(Contexts, TheEnginesDetectionAndRecognitionSettingsMakeContexts) {
    vmk_test::composed_models models;
    ASSERT_TRUE(models.ok()) << models.output();
    vmk::set_models_path(models.path().c_str());
    struct row {
        char const* what;
        vmk_settings_type settings;
    } const rows[] = {{"detection", detection_settings()}, {"recognition", recognition_settings()}};
    for (row const& r : rows) {
        // Declared inside the loop, so each pass drops the last context and the next row starts
        // the library again.
        vmk::context_type context = vmk::initialize_context(r.settings);
        vmk_settings_type const back = vmk::get_settings(context);
        // Compares bytes, so a field the library adjusted or lost on the way shows even if it is
        // not set above.
        EXPECT_EQ(std::memcmp(&back, &r.settings, sizeof back), 0) << r.what;
    }
}

// While an end is held on the hook, a request from another thread does not reach vmk_initialize_sdk; once
// the end completes, the request starts the library again (the library would answer a start during the
// end with 4).
TEST_F(Contexts, ARequestDuringAnEndWaitsForIt) {
    db_test::captured_log log;
    // in_end tells the test that the end has reached the hook; release_end keeps it there until
    // the checks are done.
    std::latch in_end(1), release_end(1);
    vmk::set_finalize_sdk_hook([&] {
        in_end.count_down();
        release_end.wait();
    });
    vmk::context_type context = vmk::initialize_context(vmk::get_default_settings());
    // Needs a thread of its own, because dropping the last context blocks in the hook until
    // release_end opens.
    std::thread ender([&] { context.reset(); });
    in_end.wait();
    // The second end, at requested.reset() below, must not run this hook again: in_end is used up,
    // and a latch may not be counted down past zero.
    vmk::set_finalize_sdk_hook({});
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    vmk::context_type requested;
    std::latch requesting(1);
    std::thread requester([&] {
        // Shows that the thread is running, not that it is already inside the request, hence the
        // yields below.
        requesting.count_down();
        vmk::context_type c = vmk::initialize_context(vmk::get_default_settings());
        std::lock_guard<std::mutex> g(m);
        requested = c;
        done = true;
        cv.notify_all();
    });
    // The request cannot complete while the end is held: it has not started the library (one version
    // line so far) and has no context. The requester is given some turns to get that far.
    requesting.wait();
    // A slow requester cannot make the checks fail, as it would simply not be done yet. The turns
    // give a request that wrongly gets through time to show itself.
    for (int i = 0; i < 10000; ++i)
        std::this_thread::yield();
    {
        // done and requested are written under this mutex by the requester, which may still be
        // running.
        std::unique_lock<std::mutex> l(m);
        EXPECT_FALSE(done);
    }
    EXPECT_EQ(vmk_test::count_of(log, version_line), 1u);
    // Has to come before the joins: the requester waits for the end, and the end waits for this
    // latch.
    release_end.count_down();
    requester.join();
    ender.join();
    ASSERT_TRUE(requested);
    requested.reset();
    std::vector<std::string> const lines = log.sink->lines();
    long const end = vmk_test::index_of(lines, "INFO: Visimark: finalize sdk");
    // Searched from the end's position, since the first start logged the same line earlier.
    long const restart = vmk_test::index_of(lines, version_line, end);
    EXPECT_GE(end, 0);
    EXPECT_GT(restart, end);
    EXPECT_EQ(vmk_test::count_of(log, "Exception 4"), 0u);
}

} // namespace
