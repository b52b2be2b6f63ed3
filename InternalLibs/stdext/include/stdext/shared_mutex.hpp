#pragma once

// A reader/upgrader/writer mutex typed by what it protects. Shared holders coexist; one upgrade holder
// runs beside them and keeps other upgraders and writers out, so that it can become the writer later
// without a deadlock between two would-be writers; a unique holder excludes all. Writers are preferred:
// while a unique request waits, new shared and upgrade requests wait behind it. The changes between the
// levels are atomic: no other writer can slip in between.
//
//     boostx::shared_mutex<catalog_tag> m;
//     m.lock_upgrade();
//     m.unlock_upgrade_and_lock();   // now unique, once the readers have left
//     m.unlock_and_lock_shared();

#include <boost/thread/shared_mutex.hpp>

namespace boostx {

template <class Tag> class shared_mutex {
  public:
    shared_mutex() = default;
    shared_mutex(const shared_mutex&) = delete;
    shared_mutex& operator=(const shared_mutex&) = delete;

    void lock_shared() { m_.lock_shared(); }
    void unlock_shared() { m_.unlock_shared(); }
    void lock_upgrade() { m_.lock_upgrade(); }
    void unlock_upgrade() { m_.unlock_upgrade(); }
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock_shared() { return m_.try_lock_shared(); }
    bool try_lock_upgrade() { return m_.try_lock_upgrade(); }
    bool try_lock() { return m_.try_lock(); }

    void unlock_upgrade_and_lock() { m_.unlock_upgrade_and_lock(); }
    void unlock_and_lock_upgrade() { m_.unlock_and_lock_upgrade(); }
    void unlock_and_lock_shared() { m_.unlock_and_lock_shared(); }
    void unlock_upgrade_and_lock_shared() { m_.unlock_upgrade_and_lock_shared(); }

  private:
    boost::shared_mutex m_;
};

} // namespace boostx
