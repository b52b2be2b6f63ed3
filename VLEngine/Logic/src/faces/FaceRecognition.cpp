#include "Logic/FaceRecognition.hpp"

namespace Logic {

// The recognition thread and its subscriptions join here; until then the service only marks its
// library's life.
FaceRecognition::FaceRecognition(dba::db_sqlite const& db) : m_db(db.state) {}

FaceRecognition::~FaceRecognition() {
    stop();
}

boost::shared_ptr<FaceRecognition> FaceRecognition::create(dba::db_sqlite const& db) {
    return boost::shared_ptr<FaceRecognition>(new FaceRecognition(db));
}

void FaceRecognition::stop() {
    if (m_stopped) return;
    m_stopped = true;
    m_db.reset();
}

} // namespace Logic
