#pragma once
// One logger carries one message. Construct it with a level; it tests true only when some registered
// sink takes that level on the calling thread, so the text is built only for lines that are written:
//
//     for (applog::logger l(applog::log_level::info); l; ) {
//         l() << "opened " << path;
//         l.flush();
//     }
//
// or, the same in one line (the streamed expression is evaluated only when the line is written):
//
//     APPLOG(applog::log_level::info) << "opened " << path;
//
// Line layout: "- HH:MM:SS.mmm " + thread name padded to 8 + " " + level name + ": " + two tabs for
// DEBUG, three for TRACE + the thread's section names, each followed by a blank + text + newline.

#include "applog/level.hpp"
#include "stdext/safe_bool.hpp"

#include <memory>
#include <ostream>

namespace applog {

class module;

class logger : public stdx::safe_bool<logger> {
  public:
    explicit logger(log_level level);
    // A message that belongs to `m` on top of the thread's own modules.
    logger(log_level level, const applog::module& m);
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    // True while a message is pending (the boolean test of stdx::safe_bool).
    bool boolean_test() const noexcept { return static_cast<bool>(m_detail); }

    // The message's text stream. Using it while the logger is off ends the process ("state").
    std::ostream& operator()();
    // Ends the line and hands it to every accepting sink; the logger then tests false.
    void flush();

    struct detail;

  private:
    void init(log_level level, const applog::module* m);
    std::unique_ptr<detail> m_detail;
};

} // namespace applog

#define APPLOG_CAT2_(a, b) a##b
#define APPLOG_CAT_(a, b) APPLOG_CAT2_(a, b)
// Writes one line at `level`: APPLOG(applog::log_level::warning) << "text " << value;
#define APPLOG(level)                                                                                        \
    for (::applog::logger APPLOG_CAT_(applog_logger_, __LINE__)(level);                                      \
         APPLOG_CAT_(applog_logger_, __LINE__); APPLOG_CAT_(applog_logger_, __LINE__).flush())               \
    APPLOG_CAT_(applog_logger_, __LINE__)()
