// The face detection queue and pause: the order in which photos would be worked, shared pause tokens.

#include <gtest/gtest.h>

#include "Logic/FaceDetection.hpp"
#include "Logic/Notifier.hpp"
#include "applog/assert.hpp"
#include "dba/db_sqlite.hpp"

namespace face_detection_test_cases {

namespace {

using Data::Lib::ImageId;
using Logic::FaceDetection;

// Unwraps the ids to plain integers, so a whole queue can be compared with a literal list and a
// failure prints readable numbers.
std::vector<long long> ids(std::vector<ImageId> const& v) {
    std::vector<long long> out;
    for (auto const& id : v)
        out.push_back(id.value());
    return out;
}

TEST(FaceDetection, QueueOrderFollowsBackAndFrontRequests) {
    dba::db_sqlite db;
    db.open(typeid(FaceDetection));
    // A second connection opened for the same type: the scenarios show that an entry is identified
    // by photo and connection together, not by the photo id alone.
    dba::db_sqlite other;
    other.open(typeid(FaceDetection));
    struct op {
        bool first;
        long long id;
        // Not owned; both connections are declared before the table and so outlive it.
        dba::db_sqlite const* db;
    };
    struct scenario {
        char const* name;
        std::vector<op> ops;
        // The ids expected from the front of the queue to its back, with one element per entry, so
        // an id may appear twice.
        std::vector<long long> order;
    };
    // Moving must not copy: requests back 1, back 2 give {1, 2}, and front 2 then gives {2, 1},
    // not {2, 1, 2}.
    std::vector<scenario> const cases{
        {"back in call order", {{false, 1, &db}, {false, 2, &db}, {false, 3, &db}}, {1, 2, 3}},
        {"queued twice waits once", {{false, 1, &db}, {false, 1, &db}, {true, 1, &db}}, {1}},
        {"two connections make two entries", {{false, 1, &db}, {false, 1, &other}}, {1, 1}},
        {"front requests: the later comes first", {{true, 1, &db}, {true, 2, &db}}, {2, 1}},
        {"a waiting photo moves to the front", {{false, 1, &db}, {false, 2, &db}, {true, 2, &db}}, {2, 1}},
        {"front of the front stays", {{true, 1, &db}, {true, 2, &db}, {true, 2, &db}}, {2, 1}},
    };
    // Without workers, nothing leaves the queue while it is read.
    FaceDetection::settings queue_only;
    queue_only.start_workers = false;
    for (auto const& c : cases) {
        // Started anew for each scenario, because the expected orders assume an empty queue.
        auto const detection = FaceDetection::start(2, queue_only);
        for (auto const& o : c.ops)
            o.first ? detection->queue_image_first(ImageId(o.id), *o.db)
                    : detection->queue_image(ImageId(o.id), *o.db);
        EXPECT_EQ(ids(detection->queued_images()), c.order) << c.name;
        // The count covers entries, not distinct photos: id 1 queued through both connections
        // counts as 2.
        EXPECT_EQ(detection->queue_status().first, c.order.size()) << c.name;
    }
}

TEST(FaceDetection, PauseLastsUntilTheLastTokenGoes) {
    auto const detection = FaceDetection::start(1);
    EXPECT_FALSE(detection->is_paused());
    // The token has no usable content; holding it keeps the pause, and resetting or destroying it
    // gives up that share.
    boost::shared_ptr<void> a = detection->pause();
    boost::shared_ptr<void> b = detection->pause();
    EXPECT_TRUE(detection->is_paused());
    a.reset();
    EXPECT_TRUE(detection->is_paused()) << "one holder released its token, the other still holds";
    b.reset();
    EXPECT_FALSE(detection->is_paused());
    // This token is never reset by hand; it goes at the end of the test, before the detection,
    // since locals are destroyed in reverse order.
    boost::shared_ptr<void> c = detection->pause();
    EXPECT_TRUE(detection->is_paused()) << "a later pause starts a new one";
}

// The mean is exact over the first 40 samples and then a moving average in which each sample weighs
// 1/40; the estimate is the queue's share of it per worker, at least one second while a photo waits and
// 0 while paused. The samples are chosen so that every mean along the way is exact in single precision.
TEST(FaceDetection, ProcessingTimeMeanAndEstimate) {
    using status = std::pair<unsigned, float>;
    dba::db_sqlite db;
    db.open(typeid(FaceDetection));
    FaceDetection::settings queue_only;
    queue_only.start_workers = false;
    {
        auto const detection = FaceDetection::start(1, queue_only);
        EXPECT_EQ(detection->queue_status(), status(0, 0));
        // With one photo and one worker the estimate is 1 x mean / 1, so the status shows the mean
        // itself.
        detection->queue_image(ImageId(1), db);
        // After n samples the mean is (n + 1) / 2, always a multiple of one half; the last is 820
        // / 40 = 20.5.
        for (int x = 1; x <= 40; ++x)
            detection->record_processing_time(static_cast<float>(x));
        EXPECT_EQ(detection->queue_status(), status(1, 20.5f)) << "the mean of 1 .. 40";
        EXPECT_EQ(Logic::Notifier::GetStatus("TimeInQueue"), 20) << "whole seconds";
        // Sample 41 is the first in the moving average. A plain mean would give 880.5 / 41, about
        // 21.48, so the exact 21.5 tells the two apart.
        detection->record_processing_time(60.5f);
        EXPECT_EQ(detection->queue_status(), status(1, 21.5f)) << "(39 x 20.5 + 60.5) / 40";
        detection->record_processing_time(21.5f);
        EXPECT_EQ(detection->queue_status(), status(1, 21.5f)) << "a sample equal to the mean keeps it";
        // Held to the end of the block, so the sample recorded below also arrives during the
        // pause.
        boost::shared_ptr<void> const pause = detection->pause();
        EXPECT_EQ(Logic::Notifier::GetStatus("TimeInQueue"), 0) << "a pause publishes 0 at once";
        EXPECT_EQ(detection->queue_status(), status(1, 0)) << "paused: the count, no estimate";
        // A new sample must not bring the estimate back while paused; unpaused, the mean would
        // become 938.5 / 40, about 23.46.
        detection->record_processing_time(100);
        EXPECT_EQ(Logic::Notifier::GetStatus("TimeInQueue"), 0);
    }
    {
        auto const detection = FaceDetection::start(4, queue_only);
        // Recorded while the queue is empty, yet it still counts: the estimates below rest on this
        // one sample.
        detection->record_processing_time(0.2f);
        EXPECT_EQ(detection->queue_status(), status(0, 0)) << "nothing queued";
        detection->queue_image(ImageId(1), db);
        EXPECT_EQ(detection->queue_status(), status(1, 1)) << "0.2 / 4 raised to one second";
        // Starts at 2 because photo 1 is already waiting, which makes 40 entries in all.
        for (long long id = 2; id <= 40; ++id)
            detection->queue_image(ImageId(id), db);
        EXPECT_EQ(detection->queue_status(), status(40, 2)) << "40 x 0.2 / 4";
    }
}

TEST(FaceDetection, NeedsAtLeastOneWorker) {
    // The estimate is divided among the workers, so a count of zero is refused at the start, with
    // an exception the test can catch.
    EXPECT_THROW(FaceDetection::start(0), applog::assertion_failure);
}

} // namespace

} // namespace face_detection_test_cases
