#pragma once
// The source of raw changes below a root: one item per call, in the order they are found. A notifier
// keeps a snapshot of every watched folder and, when the platform says that folders changed, rescans
// them and reports the differences entry by entry.

#include "fsmon/item.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace fsmon {

class change_notifier {
  public:
    struct aborted : std::exception {
        char const* what() const noexcept override { return "change notifier aborted"; }
    };

    change_notifier() = default;
    change_notifier(change_notifier const&) = delete;
    change_notifier& operator=(change_notifier const&) = delete;

    // Makes a waiting or later next_change throw aborted. Callable from any thread.
    virtual void stop() = 0;
    // Blocks until the next change and returns it (without its monitor); throws aborted once stopped.
    virtual item next_change() = 0;
    virtual ~change_notifier();
};

struct notifier_settings {
    // Events are collected this long after the first one before the folders they name are rescanned,
    // so that a burst of changes in one folder costs one listing.
    std::chrono::milliseconds latency{3000};
    // A file still empty and untouched since its creation is looked at again after this pause, up to
    // this many times, before its stamp is taken as it is.
    std::chrono::milliseconds empty_file_pause{1000};
    unsigned empty_file_attempts = 10;
};

// Watches `root` (scanning the whole tree now, on the calling thread); folders whose name is in
// `ignored` are left out at any depth. Throws std::runtime_error "get_inode failed" when the root cannot
// be read.
std::shared_ptr<change_notifier> make_change_notifier(std::filesystem::path const& root,
                                                      std::set<std::string> const& ignored,
                                                      notifier_settings const& settings = {});

} // namespace fsmon
