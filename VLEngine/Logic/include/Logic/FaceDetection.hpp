#pragma once
// The face detection service: the queue of photos awaiting detection and the pause by which the rest
// of the engine holds detection back. One process-wide object, made by start and released through its
// deleter.
//
// A queued photo is keyed by its id and the library connection it was queued on (held weakly, so a
// closed library lets its photos drop out); the same photo queued twice on one connection waits once.
// Photos queued first are worked front first; the others in any order. Pause tokens are shared: the
// service stays paused until the last copy of every token is gone.
//
//     auto detection = Logic::FaceDetection::start(4);
//     detection->queue_image(id, db);
//     auto token = detection->pause();   // ... held while file changes wait
//
// Each of the n workers takes one photo at a time, detects its faces with a face library context of its
// own (made at its first photo, given up after an idle period) and stores them in one transaction.
//
// Publishes the statuses "ImagesInQueue" and "TimeInQueue".

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Data/Ids.hpp"
#include "dba/db_sqlite.hpp"

namespace Logic {

class FaceDetection {
  public:
    struct internal;
    struct deleter {
        void operator()(FaceDetection* p) const;
    };

    struct settings {
        // A worker whose photo failed waits this long before it takes the next one.
        std::chrono::milliseconds exception_sleep{std::chrono::seconds(60)};
        // A worker idle this long gives up its face library context...
        std::chrono::milliseconds idle_release{std::chrono::seconds(60)};
        // ...checked whenever a wait of this length ends.
        std::chrono::milliseconds idle_wait{std::chrono::seconds(30)};
        // The face library's models folder; empty: the engine's resources folder joined with "models".
        std::string models_path;
        // False: start makes no worker thread, and the service is a queue only (with n counted as its
        // workers in the estimates). For programs that queue photos but must leave the processor to
        // what they check, such as the tests of the library worker.
        bool start_workers = true;
    };

    // n must be at least 1 (assertion "n_threads>0").
    static boost::shared_ptr<FaceDetection> start(unsigned n);
    static boost::shared_ptr<FaceDetection> start(unsigned n, settings const& s);
    // Stops the workers; returns when all have ended. The queue is forgotten with the service.
    void stop();

    boost::shared_ptr<void> pause();
    bool is_paused() const;
    // Queues at the back unless the photo is queued already (on the same connection).
    void queue_image(Data::Lib::ImageId const& id, dba::db_sqlite const& db);
    // Queues at the front, or moves a waiting photo there.
    void queue_image_first(Data::Lib::ImageId const& id, dba::db_sqlite const& db);
    // Photos queued or in work, and the estimated seconds to work them off (0 while paused).
    std::pair<unsigned, float> queue_status() const;

    // The waiting photos in the order a worker would reach them: the front list, then the others in
    // queue order. For tests and diagnostics.
    std::vector<Data::Lib::ImageId> queued_images() const;
    // The timing update that each finished photo applies, given its time in seconds: the exact mean of
    // the first 40 samples, then a moving average in which each new sample weighs 1/40. Publishes
    // "TimeInQueue". For tests, which cannot time photos to the millisecond.
    void record_processing_time(float seconds);

    FaceDetection(FaceDetection const&) = delete;
    FaceDetection& operator=(FaceDetection const&) = delete;

  private:
    explicit FaceDetection(settings const& s);
    ~FaceDetection();

    boost::shared_ptr<internal> m_internal;
};

} // namespace Logic
