#pragma once
// Destinations of finished log lines. A sink takes part in logging while it is registered.

#include "applog/level.hpp"
#include "applog/module.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace applog {

class sink {
  public:
    // The sink's effective level for module `m`, given the level inherited from the depth below.
    virtual log_level level(const applog::module& m, log_level inherited) const = 0;
    // `text` is a finished line or, with `partial`, a date notice that belongs in front of the next
    // line; `restart` marks a new local day after earlier output. Called from many threads: every
    // sink serialises its own writes.
    virtual void write(const std::string& text, bool partial, bool restart) = 0;
    // Returns once every text handed to write has reached the sink's destination. The logger calls it
    // after each FATAL and ERROR line, so that such a line is stored before its call returns. The
    // default does nothing: it serves sinks that write each text at once.
    virtual void drain();
    virtual ~sink();
};

// The usual level rule: the most verbose of the inherited level, the default level and the module's
// own entry.
class filter_sink : public sink {
  public:
    explicit filter_sink(log_level default_level);
    log_level level(const applog::module& m, log_level inherited) const override;

    log_level default_level() const noexcept { return m_default_level; }
    // Gives module `m` its own level. Call it before registering the sink, or while keeping the
    // holder returned by applog::reset_sink, so that no logger reads the table meanwhile.
    void set_module_level(const applog::module& m, log_level level);

  private:
    const log_level m_default_level;
    std::map<applog::module, log_level> m_module_levels;
};

// Writes to a standard stream (not owned; it must outlive the sink). A date notice is held back and
// written in front of the next line.
class ostream_sink : public filter_sink {
  public:
    ostream_sink(std::ostream& stream, log_level default_level);
    void write(const std::string& text, bool partial, bool restart) override;

    // Makes a stream sink and registers it.
    static std::shared_ptr<ostream_sink> add_sink(std::ostream& stream, log_level default_level);

  private:
    std::ostream& m_stream;
    std::string m_pending;
    std::mutex m_mutex;
};

// Holds a registry lock until released.
using lock_holder = std::shared_ptr<void>;

// The console sink: standard error at ERROR, registered during static initialisation. Never released.
std::shared_ptr<ostream_sink>& console_sink();

// Adds the sink to the registry (a registered sink is left as it is).
void register_sink(const std::shared_ptr<sink>& s);
// Removes the sink from the registry; lines of loggers that already accepted it still reach it.
void remove_sink(const std::shared_ptr<sink>& s);
// Drops the sink's cached levels on every thread and, when the sink is registered, returns a holder
// that keeps every logger from being built until released (change the sink's levels meanwhile).
// Returns an empty holder for a sink that is not registered.
lock_holder reset_sink(const std::shared_ptr<sink>& s);

} // namespace applog
