#include "comm/event_pool.hpp"

#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "comm/service_pool.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/weak_ptr.hpp>

#include <mutex>

#include <map>
#include <typeindex>

namespace comm {

// The registry holds its callbacks weakly: an entry lives as long as some owner of its callback object
// does (the subscription handle or a queued delivery). The object's deleter erases the entry.
struct event_pool::registry {
    struct entry {
        std::uint64_t id;
        boost::weak_ptr<cb_base> callback;
    };
    // Ordered by type identity; entries of one type keep their registration order.
    std::multimap<std::type_index, entry> entries;
    std::uint64_t next_id = 0;
    std::mutex mutex;
};

namespace {

struct remove_on_destroy {
    boost::weak_ptr<event_pool::registry> reg;
    std::type_index type;
    std::uint64_t id;

    void operator()(event_pool::cb_base* object) const {
        if (auto r = reg.lock()) {
            std::lock_guard<std::mutex> lock(r->mutex);
            auto range = r->entries.equal_range(type);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second.id == id) {
                    r->entries.erase(it);
                    break;
                }
            }
        }
        delete object;
    }
};

} // namespace

struct event_pool::impl {
    explicit impl(service_pool const& p) : pool(p), callbacks(boost::make_shared<registry>()) {}
    service_pool pool;
    boost::shared_ptr<registry> callbacks;
};

event_pool::event_pool(service_pool const& pool) : m_impl(boost::make_shared<impl>(pool)) {}

event_pool::~event_pool() = default;

service_pool const& event_pool::pool() const {
    return m_impl->pool;
}

boost::shared_ptr<event_pool::cb_base> event_pool::insert(std::type_info const& type, cb_base* object) {
    auto const& reg = m_impl->callbacks;
    std::uint64_t id;
    {
        std::lock_guard<std::mutex> lock(reg->mutex);
        id = reg->next_id++;
    }
    // Owns the object from here on, also when something below fails.
    boost::shared_ptr<cb_base> owner(object, remove_on_destroy{reg, std::type_index(type), id});
    std::lock_guard<std::mutex> lock(reg->mutex);
    reg->entries.emplace(std::type_index(type), registry::entry{id, owner});
    return owner;
}

std::vector<boost::shared_ptr<event_pool::cb_base>>
event_pool::find_callbacks(std::type_info const& type) const {
    auto const& reg = m_impl->callbacks;
    std::vector<boost::shared_ptr<cb_base>> found;
    std::lock_guard<std::mutex> lock(reg->mutex);
    auto range = reg->entries.equal_range(std::type_index(type));
    found.reserve(static_cast<std::size_t>(std::distance(range.first, range.second)));
    for (auto it = range.first; it != range.second; ++it)
        if (auto cb = it->second.callback.lock()) found.push_back(std::move(cb));
    // The strong references are released by the caller, after the mutex: the last of them may run a
    // deleter that takes the mutex itself.
    return found;
}

void event_pool::post_job(boost::function<void()> job) const {
    m_impl->pool.post(std::move(job));
}

void event_pool::log_posted(char const* type_name, bool none) {
    if (none)
        APPLOG(applog::log_level::trace) << "event posted (no callbacks): " << type_name;
    else
        APPLOG(applog::log_level::trace) << "event posted: " << type_name;
}

void event_pool::log_filtered(char const* type_name) {
    APPLOG(applog::log_level::trace) << "event filtered (no callback): " << type_name;
}

void event_pool::log_dispatched(char const* type_name) {
    APPLOG(applog::log_level::trace) << "event dispatched: " << type_name;
}

void event_pool::handle_callback_exception(char const* type_name) {
    try {
        throw;
    } catch (boost::exception const& e) {
        APPLOG(applog::log_level::warning)
            << "exception in callback for event " << type_name << ": " << boost::diagnostic_information(e);
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::warning)
            << "exception in callback for event " << type_name << ": " << e.what();
    }
}

void event_pool::handle_filter_exception(char const* type_name) {
    try {
        throw;
    } catch (boost::exception const& e) {
        APPLOG(applog::log_level::warning)
            << "exception in filter for event " << type_name << ": " << boost::diagnostic_information(e);
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::warning)
            << "exception in filter for event " << type_name << ": " << e.what();
    }
}

event_pool& global_event_pool() {
    static event_pool pool(service_pool(0, "EVENT"));
    return pool;
}

namespace {
// Makes the EVENT pool before main, as every service expects it to exist before any thread starts.
struct make_global_event_pool {
    make_global_event_pool() { global_event_pool(); }
} const make_global_event_pool_now;
} // namespace

} // namespace comm
