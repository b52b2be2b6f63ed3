#pragma once
// Named logging scopes. A thread module names the thread that enters it; any other module is a
// section, whose name appears in the lines written inside it. Every long-lived thread starts its body
// with a guard on a thread module:
//
//     applog::module_guard guard(applog::module("COMM", applog::module::numbered | applog::module::thread),
//                                applog::log_level::info);
//
// The guard writes "thread enter" (or "section enter") when made and "thread leave" when it ends.

#include "applog/level.hpp"

#include <memory>
#include <set>
#include <string>

namespace applog {

class logging_state;

class module {
  public:
    // Flags.
    static constexpr int numbered = 1; // the name gets the next running number of that name (COMM0, COMM1)
    static constexpr int thread = 2;   // a thread module; otherwise a section

    // The record shared by all copies of a module. Name and linked set are read under the registry
    // lock of the logging state and changed only under its exclusive mode.
    struct detail {
        detail(std::string name, int flags);
        std::string name;
        int flags;
        std::set<std::shared_ptr<detail>> linked;
    };

    // The root module: no name, no flags.
    module();
    explicit module(std::string name, int flags = 0);
    explicit module(std::shared_ptr<detail> record);

    const std::string& name() const noexcept { return m_detail->name; }
    int flags() const noexcept { return m_detail->flags; }
    const std::shared_ptr<detail>& record() const noexcept { return m_detail; }

    // True when `other` is in this module's linked set, directly or through modules linked there.
    bool reaches(const module& other) const;
    // Adds this module to the host's linked set; throws std::logic_error "module: cycle in hierarchy"
    // (after logging it at ERROR) for a module attached to itself or into a cycle.
    void attach(const module& host) const;
    // Replaces the name (no numbering applied).
    void rename(std::string name) const;

    friend bool operator==(const module& a, const module& b) noexcept { return a.m_detail == b.m_detail; }
    friend bool operator<(const module& a, const module& b) noexcept { return a.m_detail < b.m_detail; }

  private:
    std::shared_ptr<detail> m_detail;
};

// Enters a module on the calling thread for the guard's lifetime. Not copyable.
class module_guard {
  public:
    module_guard(const applog::module& m, log_level level);
    ~module_guard();
    module_guard(const module_guard&) = delete;
    module_guard& operator=(const module_guard&) = delete;

    // "thread", "section", or empty when nothing was written on entry (and so nothing is on leave).
    const std::string& kind() const noexcept { return m_kind; }

  private:
    std::shared_ptr<applog::logging_state> m_state;
    applog::module m_module;
    std::shared_ptr<const void> m_token; // the stack entry lasts while the guard does
    std::string m_kind;
    log_level m_level;
};

// Display names of the threads still known to the logging state, in order of their first logging,
// joined by one blank (for example "MAIN LIBRARY COMM0"); empty after the state is gone.
std::string active_threads();

} // namespace applog
