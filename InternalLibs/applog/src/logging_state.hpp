#pragma once
// The process-wide logging state: sink registry, thread records and their module stacks, and the
// per-sink records with cached level stacks and the day-change check. Internal to the logging
// library; its tests use it too.

#include "applog/level.hpp"
#include "applog/module.hpp"
#include "applog/sink.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace applog {

// The level of module `m` for sink `s`, given the inherited level: the module's linked set is walked
// depth-first before `s` is asked about `m` itself.
log_level module_level(const applog::module& m, const sink& s, log_level inherited);

class logging_state {
  public:
    using sink_ptr = std::shared_ptr<sink>;
    using module_ref = std::weak_ptr<applog::module::detail>;
    using thread_list = std::list<std::string>;

    // One entry of a thread's module stack. The entry ends with its token (held by the guard that
    // entered it) or with the module, whichever goes first: a module that lives on elsewhere (a
    // sink's module table, a reusable module object) still leaves the stack when its guard ends.
    struct stack_entry {
        module_ref module;
        std::weak_ptr<const void> token;

        bool ended() const noexcept { return token.expired() || module.expired(); }
        std::shared_ptr<applog::module::detail> live() const {
            auto m = module.lock();
            return m && !token.expired() ? m : nullptr;
        }
    };

    // Per-thread record; read and written only by its own thread (its entry in the list of active
    // threads excepted).
    class thread_record {
      public:
        explicit thread_record(logging_state& state);
        ~thread_record();
        thread_record(const thread_record&) = delete;
        thread_record& operator=(const thread_record&) = delete;

        // Drops ended modules from the top of the stack.
        void cleanup();
        // The display name; the record's address form until the thread enters a thread module.
        const std::string& thread_name();
        // Names of the live named sections on the stack, outermost first, each followed by a blank.
        const std::string& module_text();
        // The name of `m` followed by a blank, or empty when `m` is already covered or unnamed.
        std::string module_text_for(const applog::module& m);
        void mark_levels_current() noexcept { m_watermark = m_modules.size(); }

        // Level stacks of this thread, one per sink record slot.
        std::vector<log_level>& level_stack(std::uint64_t slot);
        // Forgets the stacks of slots that are no longer in the registry.
        void drop_stale_levels(const logging_state& state);

        std::size_t m_watermark = 0;
        std::vector<stack_entry> m_modules;
        std::string m_name;
        stack_entry m_thread_module;
        std::optional<std::string> m_module_text;
        // Weak, so that a covered section still ends when its guard goes.
        std::set<module_ref, std::owner_less<module_ref>> m_covered;
        thread_list::iterator m_position;
        std::vector<std::pair<std::uint64_t, std::vector<log_level>>> m_level_stacks;
        std::uint64_t m_levels_generation = 0;
        // Changes whenever an entry enters or leaves m_modules, or the watermark is lowered.
        std::uint64_t m_stack_version = 0;

      private:
        void build_module_text();
        bool covered(const std::shared_ptr<applog::module::detail>& m) const;
        void cover(const std::shared_ptr<applog::module::detail>& m);
    };

    // One per registered sink.
    class sink_record {
      public:
        sink_record();
        sink_record(const sink_record&) = delete;
        sink_record& operator=(const sink_record&) = delete;

        // Hands the sink a date notice when `local` falls on another day of the year than the last
        // notice. Exceptions of the sink pass to the caller; the new day stays recorded.
        void check_day(sink& s, const std::tm& local);
        // The calling thread's level stack for this sink, brought up to date; never empty.
        const std::vector<log_level>& get_levels(const sink& s, thread_record& r);
        // Drops the cached stacks of all threads.
        void reset_levels();
        std::uint64_t slot() const noexcept { return m_slot; }
        // The day of the year (1 to 366) of the last notice; 0 before the first.
        int last_day() const noexcept { return m_last_day.load(std::memory_order_acquire); }

      private:
        std::mutex m_day_mutex;
        std::atomic<int> m_last_day{0};
        // Local time of the last notice in seconds of a continuous count (guarded by the day mutex).
        std::int64_t m_last_notice = 0;
        std::uint64_t m_slot;
    };

    using registry_type = std::map<sink_ptr, sink_record, std::owner_less<sink_ptr>>;

    logging_state();
    ~logging_state();
    logging_state(const logging_state&) = delete;
    logging_state& operator=(const logging_state&) = delete;

    // The state; made on first use, empty once process exit has torn it down.
    static std::shared_ptr<logging_state> instance();
    // Registry lock holders (empty when there is no state).
    static lock_holder lock_shared();
    static lock_holder lock_exclusive();

    thread_record& current_thread();
    thread_list::iterator add_thread(std::string name);
    void erase_thread(thread_list::iterator position);
    // Enters `m` on record `r`; returns "thread", "section" or empty. The entry lasts while `token`
    // lives (the module itself when no token is given).
    std::string enter(thread_record& r, const applog::module& m, log_level level,
                      std::weak_ptr<const void> token = {});
    // Call with the registry lock held exclusively.
    bool reset(const sink_ptr& s);
    std::string active_threads();

    const applog::module& root() const noexcept { return m_root; }

    std::shared_mutex m_registry_mutex;
    registry_type m_registry;
    // Bumped whenever the set of slots in the registry changes (exclusive mode only).
    std::uint64_t m_generation = 1;

    // What lets a thread tell without the registry lock that no sink takes a level (logger.cpp).
    // Changes whenever the sinks, their levels or the links between modules may have changed: with the
    // registry lock held exclusively, and when the state ends.
    static inline std::atomic<std::uint64_t> s_level_changes{0};
    // Changes whenever a sink records another day.
    static inline std::atomic<std::uint64_t> s_day_changes{0};

  private:
    applog::module m_root;
    std::mutex m_threads_mutex;
    thread_list m_threads;
    pthread_key_t m_key; // thread-record slot: destroys a record when its thread ends
};

// Forgets what the calling thread knows about record `r`, which is going away (logger.cpp).
void forget_thread_record(const logging_state::thread_record* r) noexcept;

} // namespace applog
