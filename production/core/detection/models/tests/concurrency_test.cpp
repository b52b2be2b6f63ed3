// Eight threads read one loaded model set at once, copying and dropping features, stage models and sets
// on every thread, as the detection threads of several contexts do. Meant for ThreadSanitizer as well;
// under any build it checks that every thread sees the same values.

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/detection_model_manager.hpp"

namespace {

TEST(ModelConcurrency, EightThreadsReadOneModelSet) {
    char const* dir = std::getenv("FACEGEN_MODELS");
    if (!dir) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    Detection_Model_Manager& manager = Detection_Model_Manager::instance(".", "detection");
    manager.clear_models();
    manager.set_models_directory(std::string(dir) + "/probe");
    Detection_Model_Set shared = manager.get_models(Detection_Model_Manager::GROUP_HEAD);
    shared.get_models(); // the cache is built before the threads start, as the search does

    constexpr int thread_count = 8;
    std::vector<double> sums(thread_count, 0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&shared, &sums, t] {
            double sum = 0.0;
            for (int round = 0; round < 20; ++round) {
                Detection_Model_Set copy = shared;
                Array<Detection_Model const*> const& models = copy.get_models();
                for (int m = 0; m < models.size(); ++m) {
                    Detection_Model const model = *models[m];
                    for (int s = model.stages.start(); s <= model.stages.end(); ++s) {
                        Stage_Model const stage = model.stages[s];
                        for (int f = 0; f < stage.features.size(); ++f) {
                            Detection_Feature const feature = stage.features[f];
                            model_io::log_likelihood_table const& t = feature.log_likelihood;
                            sum += t(t.y_start(), t.x_start())[t(t.y_start(), t.x_start()).start()];
                            sum += feature.extractions.size();
                        }
                    }
                }
            }
            sums[t] = sum;
        });
    for (auto& th : threads)
        th.join();
    for (int t = 1; t < thread_count; ++t)
        EXPECT_EQ(sums[t], sums[0]) << "thread " << t;
    manager.clear_models();
}

} // namespace
