#pragma once
// The face recognition service of one library database: created when a library opens, stopped when
// it closes. Its thread, FACEREC, loads the library's people and unidentified faces into memory,
// groups look-alike unidentified faces into clusters, compares faces with people and keeps the
// suggestions and person clusters of the database current. It works one unit of work per pass and
// follows assignments and deletions through the library's data events and commits.
//
//     auto recognition = Logic::FaceRecognition::create(db);
//     auto token = recognition->pause();   // recognition waits at its next pass while a copy lives
//     recognition->stop();                 // before the library's database closes
//
// Pause tokens are shared: recognition stays paused until the last copy of every token is gone.
// Sets the counter "RecognitionActive": 1 while it loads or compares, 0 when it goes idle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/shared_ptr.hpp>

#include "dba/db_sqlite.hpp"

namespace Logic {

class FaceRecognition {
  public:
    struct internal;
    struct deleter {
        void operator()(FaceRecognition* p) const;
    };

    struct settings {
        // After a failed pass the thread waits this long before the next one.
        std::chrono::milliseconds restart_delay{std::chrono::seconds(60)};
        // Memory is given back once the thread has slept longer than this (whole seconds): the people
        // first, the unidentified faces and the face library context after as long again.
        std::chrono::seconds idle_release{299};
        // While it holds memory, the sleeping thread looks at the clock this often.
        std::chrono::milliseconds idle_wakeup{std::chrono::seconds(60)};
        // For tests: the most unidentified faces kept in memory in place of the one computed from the
        // installed memory.
        std::optional<std::uint32_t> max_unknown_faces;
        // For tests: called by the thread each time it goes to sleep with an empty queue.
        std::function<void()> sleep_hook;
        // For tests: called by the works before each comparison, on the recognition job's worker, with
        // the face and what it is compared with (the neighbour face when clustering, else the person).
        // A throw fails the work.
        std::function<void(std::int64_t face, std::int64_t with)> compare_hook;
    };

    static boost::shared_ptr<FaceRecognition> create(dba::db_sqlite const& db);
    static boost::shared_ptr<FaceRecognition> create(dba::db_sqlite const& db, settings const& s);

    // The most unidentified faces kept in memory for this much installed memory (MiB): ten per MiB,
    // within 5000 and 20000.
    static std::uint32_t max_unknown_faces_limit(std::uint32_t memory_mb);

    boost::shared_ptr<void> pause();
    bool is_paused() const;
    // Stops the thread and waits for it to end; a second call returns at once.
    void stop();

    FaceRecognition(FaceRecognition const&) = delete;
    FaceRecognition& operator=(FaceRecognition const&) = delete;

  private:
    FaceRecognition(dba::db_sqlite const& db, settings const& s);
    ~FaceRecognition();

    boost::shared_ptr<internal> m_internal;
};

} // namespace Logic
