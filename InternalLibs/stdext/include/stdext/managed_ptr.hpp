#pragma once
// Objects that run destruction callbacks, and a weak list of such objects that forgets each one as it goes.
//
//     auto c = boostx::managed_object_constructor::construct<connection>(pool);
//     boostx::managed_ptr_list<connection> live;
//     live.push_back(c);                 // the entry leaves the list when c's last owner lets go
//     for (auto& conn : live) conn.stop();
//     live.empty_timed_wait(5);          // wakes as soon as the last entry leaves
//
// A managed object's callbacks run once each, in registration order, when its last shared reference
// goes and before its destructor. No lock is held while a callback runs.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace boostx {

namespace detail {

// The destruction callbacks of one managed object.
struct mp_callbacks {
    using list_type = std::list<std::function<void()>>;
    std::mutex mutex;
    list_type callbacks;
};

// One registered callback, as its registrar keeps it in order to unregister it.
struct mp_callback_node {
    std::shared_ptr<mp_callbacks> owner;
    mp_callbacks::list_type::iterator position;
};

// The deleter of every managed object: callbacks first, then the object.
class mp_deleter {
  public:
    mp_deleter() : callbacks_(std::make_shared<mp_callbacks>()) {}

    template <class T> void operator()(T* p) const {
        mp_callbacks::list_type run;
        {
            std::lock_guard<std::mutex> lock(callbacks_->mutex);
            run.swap(callbacks_->callbacks);
        }
        for (auto& f : run)
            f();
        delete p;
    }

    mp_callback_node add(std::function<void()> f) const {
        std::lock_guard<std::mutex> lock(callbacks_->mutex);
        callbacks_->callbacks.push_back(std::move(f));
        return {callbacks_, std::prev(callbacks_->callbacks.end())};
    }

    // Unregisters a node of an object that still lives.
    static void remove(mp_callback_node const& node) {
        std::lock_guard<std::mutex> lock(node.owner->mutex);
        node.owner->callbacks.erase(node.position);
    }

  private:
    std::shared_ptr<mp_callbacks> callbacks_;
};

} // namespace detail

struct managed_object_constructor {
    template <class T, class... A> static boost::shared_ptr<T> construct(A&&... a) {
        return boost::shared_ptr<T>(new T(std::forward<A>(a)...), detail::mp_deleter());
    }
};

// Registers a destruction callback on a managed object (one made by managed_object_constructor).
// Returns false for any other object.
template <class T>
bool add_destruction_callback(boost::shared_ptr<T> const& p, std::function<void()> f,
                              detail::mp_callback_node* node = nullptr) {
    auto* d = boost::get_deleter<detail::mp_deleter>(p);
    if (!d) return false;
    auto n = d->add(std::move(f));
    if (node) *node = std::move(n);
    return true;
}

// A weak reference to a managed object with a callback registered on it; the callback is unregistered
// when this reference goes first.
template <class T> class managed_weak_ptr {
  public:
    managed_weak_ptr() = default;
    managed_weak_ptr(boost::shared_ptr<T> const& p, std::function<void()> on_destroy) {
        assign(p, std::move(on_destroy));
    }
    managed_weak_ptr(managed_weak_ptr const&) = delete;
    managed_weak_ptr& operator=(managed_weak_ptr const&) = delete;
    ~managed_weak_ptr() {
        // An object that can no longer be locked is being destroyed: its callbacks have been taken out.
        if (registered_)
            if (auto alive = object_.lock()) detail::mp_deleter::remove(node_);
    }

    // Points a reference made empty at an object and registers the callback on it.
    void assign(boost::shared_ptr<T> const& p, std::function<void()> on_destroy) {
        object_ = p;
        registered_ = add_destruction_callback(p, std::move(on_destroy), &node_);
    }

    boost::shared_ptr<T> lock() const noexcept { return object_.lock(); }

  private:
    boost::weak_ptr<T> object_;
    detail::mp_callback_node node_;
    bool registered_ = false;
};

// A weak list of managed objects. Copies of the handle share one list.
template <class T> class managed_ptr_list {
    struct record;
    using entries = std::list<managed_weak_ptr<T>>;

  public:
    class iterator;

    managed_ptr_list() : rec_(std::make_shared<record>()) {}

    // Appends an entry that leaves the list when the object is destroyed.
    void push_back(boost::shared_ptr<T> const& p) {
        std::lock_guard<std::mutex> lock(rec_->mutex);
        rec_->items.emplace_back();
        auto pos = std::prev(rec_->items.end());
        std::weak_ptr<record> weak = rec_;
        pos->assign(p, [weak, pos]() { internal_erase(weak, pos); });
    }

    iterator begin() const {
        std::unique_lock<std::mutex> lock(rec_->mutex);
        return iterator(rec_, rec_->items.begin(), lock);
    }
    iterator end() const { return iterator(rec_); }

    bool empty() const {
        std::lock_guard<std::mutex> lock(rec_->mutex);
        return rec_->items.empty();
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(rec_->mutex);
        return rec_->items.size();
    }

    // Waits until the list is empty or the seconds have passed; answers whether it is empty.
    bool empty_timed_wait(unsigned seconds) const {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::unique_lock<std::mutex> lock(rec_->mutex);
        return rec_->changed.wait_until(lock, deadline, [this] { return rec_->items.empty(); });
    }

    // Holds a strong reference to the object it points at, so that object's entry stays while visited.
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        T& operator*() const { return *current_; }
        T* operator->() const { return current_.get(); }
        boost::shared_ptr<T> const& get() const { return current_; }

        iterator& operator++() {
            // The previous reference goes only after the list's mutex is released: dropping it may run
            // the object's destruction callback, which takes that mutex.
            boost::shared_ptr<T> previous;
            previous.swap(current_);
            {
                std::unique_lock<std::mutex> lock(rec_->mutex);
                auto next = pos_;
                ++next;
                settle(next, lock);
            }
            return *this;
        }

        friend bool operator==(iterator const& a, iterator const& b) { return a.pos_ == b.pos_; }
        friend bool operator!=(iterator const& a, iterator const& b) { return !(a == b); }

      private:
        friend class managed_ptr_list;
        explicit iterator(std::shared_ptr<record> r) : rec_(std::move(r)), pos_(rec_->items.end()) {}
        iterator(std::shared_ptr<record> r, typename entries::iterator from,
                 std::unique_lock<std::mutex>& lock)
            : rec_(std::move(r)) {
            settle(from, lock);
        }
        // Moves to the first entry from `from` whose object still lives. Called with the mutex held.
        void settle(typename entries::iterator from, std::unique_lock<std::mutex>&) {
            for (; from != rec_->items.end(); ++from)
                if ((current_ = from->lock())) break;
            pos_ = from;
        }

        std::shared_ptr<record> rec_;
        typename entries::iterator pos_;
        boost::shared_ptr<T> current_;
    };

  private:
    struct record {
        std::mutex mutex;
        std::condition_variable changed;
        entries items;
    };

    static void internal_erase(std::weak_ptr<record> const& weak, typename entries::iterator pos) {
        auto rec = weak.lock();
        if (!rec) return;
        std::lock_guard<std::mutex> lock(rec->mutex);
        rec->items.erase(pos);
        if (rec->items.empty()) rec->changed.notify_all();
    }

    std::shared_ptr<record> rec_;
};

// A weak map from keys to managed objects: each entry leaves the map when its object is destroyed.
// Lookups and walks hand out strong references, so a visited object (and its entry) stays until the
// visitor lets go. Copies of the handle share one map; the mutex is held only inside each operation.
template <class K, class T, class Compare = std::less<K>> class managed_ptr_map {
    struct record;
    using entries = std::map<K, managed_weak_ptr<T>, Compare>;

  public:
    managed_ptr_map() : rec_(std::make_shared<record>()) {}

    // Adds an entry for a managed object; false (and nothing added) when the key is taken or the object
    // is not managed.
    bool insert(K const& key, boost::shared_ptr<T> const& p) {
        if (!p || !boost::get_deleter<detail::mp_deleter>(p)) return false;
        std::lock_guard<std::mutex> lock(rec_->mutex);
        auto [pos, added] = rec_->items.try_emplace(key);
        if (!added) return false;
        std::weak_ptr<record> weak = rec_;
        pos->second.assign(p, [weak, pos = pos]() { internal_erase(weak, pos); });
        return true;
    }

    // The live object under the key, or an empty pointer.
    boost::shared_ptr<T> find(K const& key) const {
        std::lock_guard<std::mutex> lock(rec_->mutex);
        auto it = rec_->items.find(key);
        return it == rec_->items.end() ? boost::shared_ptr<T>() : it->second.lock();
    }

    // The live objects in key order; entries whose object is dying are skipped.
    std::vector<boost::shared_ptr<T>> values() const {
        std::vector<boost::shared_ptr<T>> out;
        std::lock_guard<std::mutex> lock(rec_->mutex);
        out.reserve(rec_->items.size());
        for (auto const& [key, weak] : rec_->items)
            if (auto p = weak.lock()) out.push_back(std::move(p));
        return out;
    }

    bool empty() const {
        std::lock_guard<std::mutex> lock(rec_->mutex);
        return rec_->items.empty();
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(rec_->mutex);
        return rec_->items.size();
    }

  private:
    struct record {
        std::mutex mutex;
        entries items;
    };

    static void internal_erase(std::weak_ptr<record> const& weak, typename entries::iterator pos) {
        auto rec = weak.lock();
        if (!rec) return;
        std::lock_guard<std::mutex> lock(rec->mutex);
        rec->items.erase(pos);
    }

    std::shared_ptr<record> rec_;
};

} // namespace boostx
