#pragma once
// Named locks made on demand: lock(key) blocks until the key's lock is held and returns a handle; the
// lock is released when the handle's last copy goes. Different keys never wait for each other: the set's
// own guard is held only while the key's mutex is found or made, never while a caller waits for a busy
// key. Entries of keys nobody holds are swept away once they outnumber twice the set's live handles
// (counted when more than 16 keys are known).
//
//     boostx::mutex_set<std::string> locks;
//     boost::shared_ptr<void> held = locks.lock("photo-17");

#include <cstddef>
#include <map>
#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace boostx {

template <class Key> class mutex_set {
  public:
    mutex_set() : guard_(boost::make_shared<std::mutex>()) {}
    mutex_set(mutex_set const&) = delete;
    mutex_set& operator=(mutex_set const&) = delete;

    // The object behind a handle: the set's guard and the key's mutex stay alive while it holds the lock.
    struct lock_struct {
        lock_struct(boost::shared_ptr<std::mutex> guard, boost::shared_ptr<std::mutex> key_mutex)
            : guard(std::move(guard)), key_mutex(std::move(key_mutex)), held(*this->key_mutex) {}
        boost::shared_ptr<std::mutex> guard;
        boost::shared_ptr<std::mutex> key_mutex;
        std::unique_lock<std::mutex> held;
    };

    boost::shared_ptr<void> lock(Key const& key) {
        boost::shared_ptr<std::mutex> key_mutex;
        {
            std::lock_guard<std::mutex> g(*guard_);
            boost::weak_ptr<std::mutex>& entry = entries_[key];
            key_mutex = entry.lock();
            if (!key_mutex) {
                key_mutex = boost::make_shared<std::mutex>();
                entry = key_mutex;
            }
            sweep();
        }
        // The wait for a busy key happens outside the guard.
        return boost::make_shared<lock_struct>(guard_, key_mutex);
    }

    // The number of keys the set knows (held or not yet swept).
    std::size_t size() const {
        std::lock_guard<std::mutex> g(*guard_);
        return entries_.size();
    }

  private:
    // Under the guard. The guard's holders are the set and every live handle.
    void sweep() {
        if (entries_.size() <= 16 || 2 * static_cast<std::size_t>(guard_.use_count()) >= entries_.size())
            return;
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->second.expired() ? entries_.erase(it) : std::next(it);
    }

    boost::shared_ptr<std::mutex> guard_;
    std::map<Key, boost::weak_ptr<std::mutex>> entries_;
};

} // namespace boostx
