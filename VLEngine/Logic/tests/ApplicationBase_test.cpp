/*
 * Drives the application base class through its start steps, main loop and stop steps with
 * overrides that do no real work, and reads the order of events from the log. Each override looks
 * up its own name in a map of functions, so a test plants a failure by name before it calls
 * do_run. The overrides log nothing themselves: the step lines come from the base class, the sink
 * strips their prefix, and the fixture picks out the ones to compare.
 */
#include "Logic/ApplicationBase.hpp"

#include "Data/RuntimeSettings.hpp"
#include "applog/sink.hpp"

#include <boost/exception/info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Keeps the text of every line (without the time and thread prefix).
class message_sink : public applog::filter_sink {
  public:
    message_sink() : filter_sink(applog::log_level::trace) {}
    void write(std::string const& text, bool partial, bool) override {
        if (partial) return;
        // The separator is looked for from index 14 on, so an earlier colon and space are passed
        // over. The copy starts two past it and leaves out the last character of the text: with
        // the separator at 30 in a text of 50, it takes 50 - 30 - 3 = 17 characters, indexes 32 to
        // 48.
        auto colon = text.find(": ", 14);
        std::lock_guard<std::mutex> g(m);
        messages.push_back(text.substr(colon + 2, text.size() - colon - 3));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m);
        return messages;
    }

  private:
    std::mutex m;
    std::vector<std::string> messages;
};

// An application whose steps only record themselves; a step can be made to throw.
class recording_app : public Logic::ApplicationBase {
  public:
    // Keyed by the bare step name, such as "startMatrix" without parentheses. A name with no entry
    // is a step that succeeds.
    std::map<std::string, std::function<void()>> failures;
    std::function<void()> main_loop;

  protected:
    void step(char const* name) {
        if (auto it = failures.find(name); it != failures.end()) it->second();
    }
    void startLogging() override { step("startLogging"); }
    void startEventLoop() override { step("startEventLoop"); }
    void startApplicationDB() override { step("startApplicationDB"); }
    void startLocalSocket() override {
        step("startLocalSocket");
        Data::RuntimeSettings::set(Data::RuntimeSettings::port, static_cast<unsigned short>(1234));
    }
    void startMatrix() override { step("startMatrix"); }
    void startFaceDetection() override { step("startFaceDetection"); }
    void startLibrary() override { step("startLibrary"); }
    void startRegManager() override { step("startRegManager"); }
    void mainLoop(unsigned short port) override {
        EXPECT_EQ(port, 1234);
        if (main_loop) main_loop();
    }
    void stopLocalSocket() override { step("stopLocalSocket"); }
    void stopRegManager() override { step("stopRegManager"); }
    void stopHTTP() override { step("stopHTTP"); }
    void stopLibrary() override { step("stopLibrary"); }
    void stopFaceDetection() override { step("stopFaceDetection"); }
    void stopMatrix() override { step("stopMatrix"); }
    void stopApplicationDB() override { step("stopApplicationDB"); }
    void stopEventLoop() override { step("stopEventLoop"); }
    void stopLogging() override { step("stopLogging"); }
};

class ApplicationBaseTest : public testing::Test {
  protected:
    void SetUp() override {
        applog::register_sink(sink);
        app = boost::make_shared<recording_app>();
    }
    void TearDown() override {
        // One test puts the application into this shared pointer, which would keep the object
        // alive after the fixture lets go of its own.
        Logic::ApplicationBase::instance().reset();
        app.reset();
        applog::remove_sink(sink);
    }

    // The step lines ("name()") and the main loop lines, in order.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        // Takes lines that end in "()" or begin with "mainLoop: ", so "startLibrary: exception
        // broken service" is left out. The size check keeps m.size() - 2 from wrapping around for
        // shorter texts.
        for (auto const& m : sink->get())
            if ((m.size() > 2 && m.compare(m.size() - 2, 2, "()") == 0) || m.rfind("mainLoop: ", 0) == 0)
                out.push_back(m);
        return out;
    }
    bool logged(std::string const& text) {
        for (auto const& m : sink->get())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<message_sink> sink = std::make_shared<message_sink>();
    boost::shared_ptr<recording_app> app;
};

std::vector<std::string> const all_starts = {"startLogging()",     "startEventLoop()", "startApplicationDB()",
                                             "startLocalSocket()", "startMatrix()",    "startFaceDetection()",
                                             "startLibrary()",     "startRegManager()"};
// Not the plain reverse of the starts: the local socket goes first although it starts fourth, and
// stopHTTP has no start step of its own.
std::vector<std::string> const all_stops = {"stopLocalSocket()",   "stopRegManager()",    "stopHTTP()",
                                            "stopLibrary()",       "stopFaceDetection()", "stopMatrix()",
                                            "stopApplicationDB()", "stopEventLoop()",     "stopLogging()"};

TEST_F(ApplicationBaseTest, StartsAndStopsInOrder) {
    EXPECT_TRUE(app->do_run());
    std::vector<std::string> expected = all_starts;
    expected.push_back("mainLoop: enter");
    expected.push_back("mainLoop: done");
    expected.insert(expected.end(), all_stops.begin(), all_stops.end());
    EXPECT_EQ(steps(), expected);
    EXPECT_THROW(app->do_run(), std::logic_error) << "an application object runs once";
}

TEST_F(ApplicationBaseTest, FailedStartStopsWhatWasStarted) {
    // A failing step is as a rule not stopped itself: startApplicationDB leaves only the event
    // loop and logging to stop. startLibrary differs, since its failure still runs stopHTTP and
    // stopLibrary, the same list as for startRegManager.
    struct {
        char const* step;
        std::vector<std::string> stops;
    } const cases[] = {
        {"startLogging", {}},
        {"startApplicationDB", {"stopEventLoop()", "stopLogging()"}},
        {"startLocalSocket", {"stopApplicationDB()", "stopEventLoop()", "stopLogging()"}},
        {"startLibrary",
         {"stopLocalSocket()", "stopHTTP()", "stopLibrary()", "stopFaceDetection()", "stopMatrix()",
          "stopApplicationDB()", "stopEventLoop()", "stopLogging()"}},
        {"startRegManager",
         {"stopLocalSocket()", "stopHTTP()", "stopLibrary()", "stopFaceDetection()", "stopMatrix()",
          "stopApplicationDB()", "stopEventLoop()", "stopLogging()"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.step);
        auto a = boost::make_shared<recording_app>();
        // The sink is shared by the cases, so this count marks where the lines of the current one
        // begin.
        auto before = sink->get().size();
        a->failures[c.step] = [] { throw std::runtime_error("broken service"); };
        EXPECT_FALSE(a->do_run());
        auto all = sink->get();
        std::vector<std::string> stops;
        bool failure_logged = false;
        for (auto i = before; i < all.size(); ++i) {
            if (all[i].rfind("stop", 0) == 0) stops.push_back(all[i]);
            if (all[i] == std::string(c.step) + ": exception broken service") failure_logged = true;
            EXPECT_NE(all[i], "mainLoop: enter");
        }
        EXPECT_EQ(stops, c.stops);
        EXPECT_TRUE(failure_logged);
    }
}

TEST_F(ApplicationBaseTest, BoostExceptionIsLoggedWithItsDiagnostics) {
    app->failures["startEventLoop"] = [] { throw boost::enable_error_info(std::runtime_error("diag text")); };
    EXPECT_FALSE(app->do_run());
    bool found = false;
    for (auto const& m : sink->get())
        found = found ||
                (m.rfind("startEventLoop: exception ", 0) == 0 && m.find("diag text") != std::string::npos);
    EXPECT_TRUE(found);
}

// An int is neither a standard nor a Boost exception, so do_run lets the value through to its
// caller instead of returning false.
TEST_F(ApplicationBaseTest, UnknownExceptionIsLoggedAndPassedOn) {
    app->failures["startMatrix"] = [] { throw 7; };
    EXPECT_THROW(app->do_run(), int);
    EXPECT_TRUE(logged("startMatrix: unexpected throw"));
}

TEST_F(ApplicationBaseTest, FailingStopStepDoesNotStopTheSequence) {
    app->failures["stopLibrary"] = [] { throw std::runtime_error("stuck"); };
    EXPECT_TRUE(app->do_run());
    EXPECT_TRUE(logged("stopLibrary: exception stuck"));
    EXPECT_EQ(steps().back(), "stopLogging()");
}

// The result is still true, as with the failing stop step above: in these tests false comes from a
// start step that threw.
TEST_F(ApplicationBaseTest, MainLoopExceptionStillStopsServices) {
    app->main_loop = [] { throw std::runtime_error("loop failed"); };
    EXPECT_TRUE(app->do_run());
    EXPECT_TRUE(logged("mainLoop: exception loop failed"));
    EXPECT_FALSE(logged("mainLoop: done"));
    EXPECT_EQ(steps().back(), "stopLogging()");
}

TEST_F(ApplicationBaseTest, FaceDetectionStartedEarlyIsNotStartedTwice) {
    // With the application as the shared instance, get_face_detection runs its matrix and face
    // detection steps ahead of do_run, which then has to skip both. That is why startMatrix, and
    // not startLogging, is the first line.
    Logic::ApplicationBase::instance() = app;
    Logic::ApplicationBase::get_face_detection();
    EXPECT_TRUE(app->do_run());
    auto s = steps();
    EXPECT_EQ(std::count(s.begin(), s.end(), "startMatrix()"), 1);
    EXPECT_EQ(std::count(s.begin(), s.end(), "startFaceDetection()"), 1);
    EXPECT_EQ(s.front(), "startMatrix()");
    EXPECT_EQ(std::count(s.begin(), s.end(), "stopFaceDetection()"), 1);
}

// The values fit a clamp to the range 1 to 4: 8 and 5 come down to 4, 2 stays, and 0 is raised to
// 1.
TEST(ApplicationBaseThreads, DetectionThreadsFollowTheProcessorCount) {
    // "detection_threads" is not given in this test binary.
    EXPECT_EQ(Logic::ApplicationBase::detection_thread_count(8), 4u);
    EXPECT_EQ(Logic::ApplicationBase::detection_thread_count(5), 4u);
    EXPECT_EQ(Logic::ApplicationBase::detection_thread_count(4), 4u);
    EXPECT_EQ(Logic::ApplicationBase::detection_thread_count(2), 2u);
    EXPECT_EQ(Logic::ApplicationBase::detection_thread_count(0), 1u);
}

} // namespace
