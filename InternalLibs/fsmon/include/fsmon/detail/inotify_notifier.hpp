#pragma once
// The change notifier on Linux inotify: one watch per registered folder, events collected for the
// configured latency into the set of folders they name, each named folder rescanned and its snapshot
// compared with the previous one (renames told by inode number). Made by fsmon::make_change_notifier;
// callers other than tests use the fsmon::change_notifier interface.

#include "fsmon/change_notifier.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace fsmon {

class inotify_notifier : public change_notifier, public std::enable_shared_from_this<inotify_notifier> {
  public:
    inotify_notifier(std::filesystem::path const& root, std::set<std::string> const& ignored,
                     notifier_settings const& settings);
    ~inotify_notifier() override;

    void stop() override;
    item next_change() override;

    // Test seam: the next wait for events drops every event the kernel holds and rescans every
    // registered folder, as after a queue overflow.
    void simulate_overflow();

    struct detail;

  private:
    std::unique_ptr<detail> detail_;
};

} // namespace fsmon
