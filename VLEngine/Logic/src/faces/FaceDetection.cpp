#include "Logic/FaceDetection.hpp"

#include <iterator>
#include <list>
#include <map>

#include <boost/weak_ptr.hpp>

#include "Logic/Notifier.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "stdext/cleanup.hpp"
#include "stdext/mutex.hpp"

namespace Logic {

// FaceDetection::internal (external linkage) holds a map ordered by key_less, so the queue's key types
// live in a named namespace, not an anonymous one.
namespace face_detection_queue {

using applog::log_level;
using connection_ref = boost::weak_ptr<dba::db_sqlite::connection>;
using queue_key = std::pair<Data::Lib::ImageId, connection_ref>;

// By photo first, then by the connection's control block: one photo queued through two connections
// makes two entries.
struct key_less {
    bool operator()(queue_key const& a, queue_key const& b) const {
        if (a.first < b.first) return true;
        if (b.first < a.first) return false;
        return a.second.owner_before(b.second);
    }
};

} // namespace face_detection_queue

using namespace face_detection_queue;

struct FaceDetection::internal {
    struct list_iterator;
    using map_type = std::map<queue_key, boost::shared_ptr<list_iterator>, key_less>;
    using list_type = std::list<map_type::iterator>;
    struct list_iterator {
        list_type::iterator position;
        bool first; // in m_first_q
    };

    // Runs when the last copy of a pause token goes.
    struct unpause {
        boost::weak_ptr<internal> self;
        void operator()() const {
            boost::shared_ptr<internal> const strong = self.lock();
            if (!strong) return;
            boostx::mutex<FaceDetection>::scoped_lock lock(strong->m_mutex);
            strong->m_pause_cond.notify_all();
            if (strong->m_map.size() > static_cast<std::size_t>(strong->m_num_threads))
                Notifier::SetStatus("ImagesInQueue", static_cast<std::int64_t>(strong->m_map.size()));
        }
    };

    bool paused() const { return !m_pause.expired(); }

    // Inserts the key unless present; wakes workers when the queue was empty.
    std::pair<map_type::iterator, bool> insert(Data::Lib::ImageId const& id, dba::db_sqlite const& db) {
        bool const was_empty = m_first_q.empty() && m_base_q.empty();
        auto inserted = m_map.emplace(queue_key(id, connection_ref(db.state)), nullptr);
        if (inserted.second && was_empty) m_queue_cond.notify_all();
        return inserted;
    }

    void publish_queued() const {
        if (m_map.size() > static_cast<std::size_t>(m_num_threads) && !paused())
            Notifier::SetStatus("ImagesInQueue", static_cast<std::int64_t>(m_map.size()));
    }

    list_type m_first_q;
    list_type m_base_q;
    map_type m_map;
    mutable boostx::mutex<FaceDetection> m_mutex;
    boostx::condition<FaceDetection> m_queue_cond;
    boostx::condition<FaceDetection> m_pause_cond;
    bool m_stop = false;
    float m_mean_time = 0;
    unsigned m_num_samples = 0;
    int m_num_threads = 0;
    boost::weak_ptr<void> m_pause;
};

void FaceDetection::deleter::operator()(FaceDetection* p) const {
    delete p;
}

FaceDetection::FaceDetection() : m_internal(new internal) {
    Notifier::SetStatus("ImagesInQueue", 0);
    Notifier::SetStatus("TimeInQueue", 0);
}

FaceDetection::~FaceDetection() {
    APPLOG(log_level::info) << "FaceDetection: destructor";
    {
        boostx::mutex<FaceDetection>::scoped_lock lock(m_internal->m_mutex);
        m_internal->m_stop = true;
        m_internal->m_pause_cond.notify_all();
        m_internal->m_queue_cond.notify_all();
    }
    if (m_internal.use_count() != 1)
        APPLOG(log_level::warning) << "FaceDetection: internal state pointer not unique ("
                                   << m_internal.use_count() << ")";
    m_internal.reset();
    APPLOG(log_level::info) << "FaceDetection: destructor (done)";
}

boost::shared_ptr<FaceDetection> FaceDetection::start(unsigned n) {
    if (n == 0) applog::assertion_failed("n_threads>0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    boost::shared_ptr<FaceDetection> handle(new FaceDetection, deleter());
    APPLOG(log_level::info) << "FaceDetection: starting " << n << " threads";
    // The workers that detect faces join here; until then queued photos wait.
    boostx::mutex<FaceDetection>::scoped_lock lock(handle->m_internal->m_mutex);
    handle->m_internal->m_num_threads = static_cast<int>(n);
    return handle;
}

void FaceDetection::stop() {
    APPLOG(log_level::info) << "FaceDetection::stop() start";
    {
        boostx::mutex<FaceDetection>::scoped_lock lock(m_internal->m_mutex);
        m_internal->m_stop = true;
        m_internal->m_pause_cond.notify_all();
        m_internal->m_queue_cond.notify_all();
    }
    APPLOG(log_level::info) << "FaceDetection::stop() done";
}

boost::shared_ptr<void> FaceDetection::pause() {
    boostx::mutex<FaceDetection>::scoped_lock lock(m_internal->m_mutex);
    // Tokens have no pointee: a live token is one that still owns its pending call.
    boost::shared_ptr<void> current = m_internal->m_pause.lock();
    if (current.use_count() != 0) return current;
    boost::shared_ptr<void> token = boostx::make_cleanup(internal::unpause{m_internal});
    m_internal->m_pause = token;
    APPLOG(log_level::info) << "FaceDetection: paused";
    Notifier::SetStatus("TimeInQueue", 0);
    return token;
}

bool FaceDetection::is_paused() const {
    boostx::mutex<FaceDetection>::scoped_lock lock(m_internal->m_mutex);
    return m_internal->paused();
}

void FaceDetection::queue_image(Data::Lib::ImageId const& id, dba::db_sqlite const& db) {
    internal& s = *m_internal;
    boostx::mutex<FaceDetection>::scoped_lock lock(s.m_mutex);
    auto const inserted = s.insert(id, db);
    if (!inserted.second) return;
    s.m_base_q.push_back(inserted.first);
    inserted.first->second = boost::shared_ptr<internal::list_iterator>(
        new internal::list_iterator{std::prev(s.m_base_q.end()), false});
    s.publish_queued();
}

void FaceDetection::queue_image_first(Data::Lib::ImageId const& id, dba::db_sqlite const& db) {
    internal& s = *m_internal;
    boostx::mutex<FaceDetection>::scoped_lock lock(s.m_mutex);
    auto const inserted = s.insert(id, db);
    if (inserted.second) {
        s.m_first_q.push_front(inserted.first);
        inserted.first->second = boost::shared_ptr<internal::list_iterator>(
            new internal::list_iterator{s.m_first_q.begin(), true});
        s.publish_queued();
        return;
    }
    boost::shared_ptr<internal::list_iterator> const& place = inserted.first->second;
    if (!place) return; // a worker holds it
    internal::list_type& from = place->first ? s.m_first_q : s.m_base_q;
    s.m_first_q.splice(s.m_first_q.begin(), from, place->position);
    place->position = s.m_first_q.begin();
    place->first = true;
}

std::pair<unsigned, float> FaceDetection::queue_status() const {
    internal const& s = *m_internal;
    boostx::mutex<FaceDetection>::scoped_lock lock(s.m_mutex);
    unsigned const count = static_cast<unsigned>(s.m_map.size());
    float estimate = 0;
    if (!s.paused() && s.m_num_threads > 0) {
        estimate = static_cast<float>(count) * s.m_mean_time / static_cast<float>(s.m_num_threads);
        if (count != 0 && estimate < 1) estimate = 1;
    }
    return {count, estimate};
}

std::vector<Data::Lib::ImageId> FaceDetection::queued_images() const {
    internal const& s = *m_internal;
    boostx::mutex<FaceDetection>::scoped_lock lock(s.m_mutex);
    std::vector<Data::Lib::ImageId> out;
    for (auto const& entry : s.m_first_q)
        out.push_back(entry->first.first);
    for (auto const& entry : s.m_base_q)
        out.push_back(entry->first.first);
    return out;
}

} // namespace Logic
