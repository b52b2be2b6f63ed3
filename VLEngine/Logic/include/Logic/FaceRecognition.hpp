#pragma once
// The face recognition service of one library database: created when a library opens, stopped when
// it closes.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "dba/db_sqlite.hpp"

namespace Logic {

class FaceRecognition {
  public:
    static boost::shared_ptr<FaceRecognition> create(dba::db_sqlite const& db);
    // Stops the service's work and waits for it to end; a second call does nothing.
    void stop();

    // The records and comparisons of recognition; declared in the library's own src/FaceRecognitionInternal.hpp.
    struct internal;

    FaceRecognition(FaceRecognition const&) = delete;
    FaceRecognition& operator=(FaceRecognition const&) = delete;
    ~FaceRecognition();

  private:
    explicit FaceRecognition(dba::db_sqlite const& db);

    // Weak: the library closes its database after stopping the service, never the other way round.
    boost::weak_ptr<dba::db_sqlite::connection> m_db;
    bool m_stopped = false;
};

} // namespace Logic
