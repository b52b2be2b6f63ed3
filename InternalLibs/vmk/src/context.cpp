#include "vmk/context.hpp"

#include "vmk/errors.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

namespace vmk {

namespace {

// The life of the started library: constructing it starts the library, destroying it ends it.
class sdk_context {
  public:
    explicit sdk_context(std::string const& models_path);
    ~sdk_context();
    sdk_context(sdk_context const&) = delete;
    sdk_context& operator=(sdk_context const&) = delete;
};

// One context of the library; its strong reference keeps the library started.
class thread_context {
  public:
    thread_context(boost::shared_ptr<sdk_context> sdk_ref, vmk_settings_type const& settings);
    ~thread_context();
    thread_context(thread_context const&) = delete;
    thread_context& operator=(thread_context const&) = delete;

    boost::shared_ptr<sdk_context> sdk;
    vmk_context_struct* context = nullptr;
};

using state_lock = std::unique_lock<std::mutex>;

// Process-wide state of the wrapper, reached only through accessors that check the held lock.
// `running` is true from a successful start until its vmk_finalize_sdk has returned: a request that
// finds the weak reference expired while `running` holds waits on `ended` for that end.
class sdk_state {
  public:
    std::mutex& mutex() { return mutex_; }

    std::string& models_path(state_lock const& lock) { return checked(lock, models_path_); }
    boost::weak_ptr<sdk_context>& current(state_lock const& lock) { return checked(lock, current_); }
    bool& running(state_lock const& lock) { return checked(lock, running_); }
    std::condition_variable& ended() { return ended_; }

  private:
    template <class T> T& checked(state_lock const& lock, T& value) {
        APPLOG_ASSERT(lock.owns_lock() && lock.mutex() == &mutex_);
        return value;
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::string models_path_;
    boost::weak_ptr<sdk_context> current_;
    bool running_ = false;
};

sdk_state& state() {
    static sdk_state s;
    return s;
}

// The lock that vmk::initialize_context holds on this thread, if any: an end of the library that runs
// inside it (after a failed first context) uses that lock instead of waiting on itself.
thread_local state_lock* held_lock = nullptr;

class held_lock_scope {
  public:
    explicit held_lock_scope(state_lock& lock) { held_lock = &lock; }
    ~held_lock_scope() { held_lock = nullptr; }
    held_lock_scope(held_lock_scope const&) = delete;
    held_lock_scope& operator=(held_lock_scope const&) = delete;
};

std::mutex hook_mutex;
std::function<void()> finalize_hook;

sdk_context::sdk_context(std::string const& models_path) {
    APPLOG(applog::log_level::info) << models_path;
    check_result(vmk_initialize_sdk(models_path.c_str()), "\tvmk_initialize_sdk(models_path.c_str())");
    APPLOG(applog::log_level::info) << vmk_version();
}

sdk_context::~sdk_context() {
    APPLOG(applog::log_level::info) << "Visimark: finalize sdk";
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(hook_mutex);
        hook = finalize_hook;
    }
    if (hook) hook();
    vmk_finalize_sdk();
    if (held_lock != nullptr) {
        state().running(*held_lock) = false;
    } else {
        state_lock lock(state().mutex());
        state().running(lock) = false;
    }
    state().ended().notify_all();
}

thread_context::thread_context(boost::shared_ptr<sdk_context> sdk_ref, vmk_settings_type const& settings)
    : sdk(std::move(sdk_ref)) {
    APPLOG(applog::log_level::debug) << "Visimark: initialize context";
    check_result(vmk_initialize_context(settings, &context), "\tvmk_initialize_context(settings,&context)");
}

thread_context::~thread_context() {
    APPLOG(applog::log_level::debug) << "Visimark: finalize context";
    vmk_error_type const code = vmk_finalize_context(context);
    if (code != 0)
        APPLOG(applog::log_level::warning)
            << "Visimark: exception during finalize_context " << code << ": " << vmk_error_message(code);
}

} // namespace

void set_models_path(char const* path) {
    state_lock lock(state().mutex());
    state().models_path(lock) = path;
}

vmk_settings_type get_default_settings() {
    return vmk_get_default_settings();
}

context_type initialize_context(vmk_settings_type const& settings) {
    state_lock lock(state().mutex());
    held_lock_scope const held(lock);
    // Declared after the scope: a library started here and left without a context ends while the lock
    // is still marked as held.
    boost::shared_ptr<sdk_context> sdk = state().current(lock).lock();
    if (!sdk) {
        state().ended().wait(lock, [&] { return !state().running(lock); });
        sdk = boost::make_shared<sdk_context>(state().models_path(lock));
        state().running(lock) = true;
        state().current(lock) = sdk;
    }
    auto context = boost::make_shared<thread_context>(sdk, settings);
    return context_type(context, context->context);
}

vmk_settings_type get_settings(context_type const& context) {
    vmk_settings_type result;
    check_result(vmk_get_settings(context.get(), &result), "\tvmk_get_settings(context.get(),&result)");
    return result;
}

char const* version() {
    return vmk_version();
}

void set_finalize_sdk_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(hook_mutex);
    finalize_hook = std::move(hook);
}

} // namespace vmk
