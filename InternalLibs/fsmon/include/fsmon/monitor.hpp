#pragma once
// Watches one root folder and reports every change below it as an fsmon::item on a queue, from three
// sources: the change notifier (on the monitor's own "FSMON" thread), a walk of every new folder, and
// diff_tree, which compares what the library last knew with the folder as it is now.
//
//     auto m = fsmon::monitor::construct(library_folder, {"Vellumo Data"});
//     m->start(queue);                     // scans the tree, then watches it
//     m->diff_tree(queue, known, filter);  // what changed while nobody watched
//     ...
//     m->stop();
//
// A monitor lives behind the shared pointer made by construct; its thread holds a reference too, so it
// outlives the thread.

#include "fsmon/change_notifier.hpp"
#include "fsmon/item.hpp"
#include "fsmon/synced_queue.hpp"
#include "fsmon/tree_state.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fsmon {

using item_queue = synced_queue<item>;

class monitor {
  public:
    struct deleter {
        void operator()(monitor* m) const;
    };

    // Accepts a relative file path, or everything when empty.
    using path_filter = std::function<bool(std::filesystem::path const&)>;

    static std::shared_ptr<monitor> construct(std::filesystem::path const& root,
                                              std::vector<std::string> const& ignored,
                                              notifier_settings const& settings = {});

    monitor(monitor const&) = delete;
    monitor& operator=(monitor const&) = delete;

    // Starts watching; items go to `queue`, which must outlive the monitor's thread. While running, a
    // second start only logs a warning. Throws what the notifier's first scan throws.
    void start(item_queue& queue);
    // Stops watching and waits for the thread. The queue is not stopped.
    void stop();
    // True from start until the thread ends (stopped, queue stopped, root removed or failed).
    bool running() const noexcept { return running_; }

    // Reports, on the calling thread, the differences between `state` and the folder: CREATE_FILE (for
    // files `filter` accepts), MODIFY_FILE, REMOVE_FILE, then REMOVE_DIR for the folders of `state` that
    // are gone. Consumes `state`: on return it holds exactly those folders.
    void diff_tree(item_queue& queue, tree_state& state, path_filter const& filter);
    // Reports CREATE_FILE for every file below the relative folder `rel`, in listing order.
    void walk_tree(item_queue& queue, std::filesystem::path const& rel);

    std::filesystem::path const& root() const noexcept { return root_; }

  private:
    monitor(std::filesystem::path root, std::set<std::string> ignored, notifier_settings settings);
    ~monitor();

    void thread_method(std::shared_ptr<change_notifier> notifier, item_queue& queue);

    std::weak_ptr<monitor> self_;
    std::shared_ptr<std::thread> thread_;
    std::filesystem::path const root_;
    std::set<std::string> const ignored_;
    notifier_settings const settings_;
    std::shared_ptr<change_notifier> notifier_;
    std::atomic<bool> running_{false};
};

} // namespace fsmon
