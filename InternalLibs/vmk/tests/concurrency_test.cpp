// Eight detection threads with contexts of their own, each dropped at random moments, beside two threads
// that make and drop recognition contexts, so that the library ends and starts again many times. No
// start may meet an end under way (code 4) and no context may be ended under a live user (code 3).
// Meant for ThreadSanitizer as well; under any build it checks the detections and the log.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vmk/context.hpp"
#include "vmk/faces.hpp"
#include "vmk_test_support.hpp"

namespace {

// Counts the ends of the library; a round of the detectors closes only after one more end, which the
// recognition threads' drops bring about while every detector is between rounds.
struct end_counter {
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;
    int seen = 0;

    void on_end() {
        std::lock_guard<std::mutex> g(m);
        ++ends;
        cv.notify_all();
    }
    void wait_for_an_end() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return ends > seen; });
        seen = ends;
    }
};

TEST(Concurrency, ContextsComeAndGoWhileOthersDetect) {
    if (vmk_test::models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    vmk_test::composed_models models;
    ASSERT_TRUE(models.ok()) << models.output();
    vmk::set_models_path(models.path().c_str());
    vmk_test::grey_picture const picture = vmk_test::square_scene(150, 140, 8, 4, 1);
    db_test::captured_log log;
    end_counter counter;
    vmk::set_finalize_sdk_hook([&] { counter.on_end(); });

    constexpr int detectors = 8, recognisers = 2, rounds = 4;
    std::latch start(detectors + recognisers);
    std::barrier round_end(detectors, [&]() noexcept { counter.wait_for_an_end(); });
    std::atomic<bool> detecting{true};
    std::atomic<int> found{0}, photos{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < detectors; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 gen(static_cast<unsigned>(t) + 1);
            start.arrive_and_wait();
            for (int r = 0; r < rounds; ++r) {
                try {
                    vmk::context_type context;
                    for (int i = 0, n = 1 + static_cast<int>(gen() % 3); i < n; ++i) {
                        if (!context) context = vmk::initialize_context(vmk_test::scene_detection_settings());
                        found += vmk::detect_faces(context, vmk_test::image_of(picture))->length;
                        ++photos;
                        if (gen() % 2 == 0) context.reset();
                    }
                } catch (std::exception const&) {
                    ++failures;
                }
                round_end.arrive_and_wait();
            }
        });
    for (int t = 0; t < recognisers; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            try {
                while (detecting)
                    vmk::context_type const context =
                        vmk::initialize_context(vmk_test::comparison_settings());
            } catch (std::exception const&) {
                ++failures;
            }
        });
    for (int t = 0; t < detectors; ++t)
        threads[static_cast<std::size_t>(t)].join();
    detecting = false;
    for (auto& t : threads)
        if (t.joinable()) t.join();
    vmk::set_finalize_sdk_hook({});

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(found.load(), photos.load());
    EXPECT_GE(counter.ends, rounds);
    EXPECT_EQ(vmk_test::count_of(log, "Visimark Exception 4:"), 0u);
    EXPECT_EQ(vmk_test::count_of(log, "Visimark Exception 3:"), 0u);
    EXPECT_EQ(vmk_test::count_of(log, "exception during finalize_context"), 0u);
    EXPECT_EQ(vmk_test::count_of(log, "INFO: Visimark SDK 5.2.2"),
              vmk_test::count_of(log, "INFO: Visimark: finalize sdk"));
    ::testing::Test::RecordProperty("starts",
                                    static_cast<int>(vmk_test::count_of(log, "INFO: Visimark SDK 5.2.2")));
}

} // namespace
