/*
 * Runs a thread that moves changes from a change_notifier to the caller's queue, and can also find
 * changes by comparing the tree with a stored state. construct gives the object a weak reference
 * to itself, which start locks for the thread and which the queued items carry. After each
 * CREATE_DIR the thread walks the new folder to queue the files already in it. walk_tree and
 * diff_tree both leave out hidden names, links, ignored names and restricted folders, and throw
 * when a folder cannot be listed.
 */
#include "fsmon/monitor.hpp"

#include "folder_listing.hpp"
#include "fsmon/quoted.hpp"
#include "fsmon/restrictions.hpp"
#include "restrictions_detail.hpp"

#include "applog/logger.hpp"
#include "applog/module.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <ostream>

namespace fsmon {

namespace fs = std::filesystem;
using applog::log_level;

namespace {

struct root_tag {
    fs::path const& root;
};

std::ostream& operator<<(std::ostream& out, root_tag const& p) {
    return out << "monitor[" << quoted(p.root) << "] ";
}

// The entry filter shared by the walk and diff_tree (hidden names are left out before this).
bool skipped(detail::entry_kind kind, char const* name, std::set<std::string> const& ignored) {
    return kind == detail::entry_kind::symlink || ignored.count(name) != 0;
}

} // namespace

void monitor::deleter::operator()(monitor* m) const {
    delete m;
}

std::shared_ptr<monitor> monitor::construct(fs::path const& root, std::vector<std::string> const& ignored,
                                            notifier_settings const& settings) {
    std::shared_ptr<monitor> m(
        new monitor(root, std::set<std::string>(ignored.begin(), ignored.end()), settings), deleter());
    // Can be set only once the shared_ptr exists. It is weak, so the monitor does not keep itself
    // alive. start needs it, as the thread calls thread_method through the locked pointer.
    m->self_ = m;
    APPLOG(log_level::info) << root_tag{m->root_} << "constructed with " << ignored.size()
                            << " folders ignored";
    return m;
}

monitor::monitor(fs::path root, std::set<std::string> ignored, notifier_settings settings)
    : root_(std::move(root)), ignored_(std::move(ignored)), settings_(settings) {}

monitor::~monitor() {
    // The thread holds a reference: when it drops the last one, this runs on the thread itself.
    if (thread_ && thread_->joinable()) {
        // A thread cannot join itself, and destroying a std::thread that is still joinable ends
        // the program, so it is detached here.
        if (thread_->get_id() == std::this_thread::get_id())
            thread_->detach();
        else
            thread_->join();
    }
    APPLOG(log_level::info) << root_tag{root_} << "destructed";
}

void monitor::start(item_queue& queue) {
    if (running_) {
        APPLOG(log_level::warning) << root_tag{root_} << "start request while already running";
        return;
    }
    // A thread that ended by itself, for instance after the root was removed, leaves its notifier
    // and a joinable thread object behind. Both are cleared away before new ones are stored.
    if (notifier_) notifier_->stop();
    if (thread_) {
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }
    APPLOG(log_level::info) << root_tag{root_} << "starting";
    // Throws when the root does not exist, so running_ is set only afterwards and a failed start
    // can be repeated.
    notifier_ = make_change_notifier(root_, ignored_, settings_);
    // Set before the thread begins, because a thread that ends at once sets it to false, and that
    // must not be overwritten.
    running_ = true;
    // The lambda owns the monitor and the notifier, so both live as long as the thread. The queue
    // is held by reference and must outlive the thread.
    thread_ = std::make_shared<std::thread>(
        [self = self_.lock(), notifier = notifier_, &queue] { self->thread_method(notifier, queue); });
}

void monitor::stop() {
    APPLOG(log_level::info) << root_tag{root_} << "stop request";
    // Must come before the join: it makes the waiting next_change throw aborted, which lets the
    // thread end.
    if (notifier_) notifier_->stop();
    if (thread_) {
        if (thread_->get_id() == std::this_thread::get_id())
            thread_->detach();
        else if (thread_->joinable())
            thread_->join();
        thread_.reset();
    }
    notifier_.reset();
    APPLOG(log_level::info) << root_tag{root_} << "stopped";
}

void monitor::thread_method(std::shared_ptr<change_notifier> notifier, item_queue& queue) {
    applog::module_guard guard(applog::module("FSMON", applog::module::thread), log_level::info);
    try {
        for (;;) {
            item change = notifier->next_change();
            change.monitor = self_;
            // Pushed before the walk, so that CREATE_DIR reaches the queue ahead of the files
            // found inside.
            queue.push(change);
            APPLOG(log_level::debug) << root_tag{root_} << change;
            if (change.type == item::CREATE_DIR) {
                APPLOG(log_level::debug)
                    << root_tag{root_} << "walking directory '" << quoted(change.path) << "'";
                try {
                    walk_tree(queue, change.path);
                    APPLOG(log_level::debug)
                        << root_tag{root_} << "finished walking directory '" << quoted(change.path) << "'";
                } catch (fs::filesystem_error const& e) {
                    // A folder that is already gone or cannot be read ends this walk only; the
                    // thread goes on with the next change.
                    APPLOG(log_level::error) << root_tag{root_} << "exception while walking directory '"
                                             << quoted(change.path) << "': " << e.what();
                }
            } else if (change.type == item::REMOVE_ROOT) {
                APPLOG(log_level::warning) << root_tag{root_} << "root removed";
                break;
            }
        }
    } catch (change_notifier::aborted const&) {
        // Caught ahead of the general handlers, so that a requested end is logged as information
        // and not as an error.
        APPLOG(log_level::info) << root_tag{root_} << "change notifier shutdown";
    } catch (item_queue::shutdown const&) {
        APPLOG(log_level::info) << root_tag{root_} << "queue shutdown";
    } catch (boost::exception const& e) {
        APPLOG(log_level::error) << root_tag{root_} << "boost exception " << boost::diagnostic_information(e);
    } catch (std::exception const& e) {
        APPLOG(log_level::error) << root_tag{root_} << "std exception " << e.what();
    } catch (...) {
        APPLOG(log_level::error) << root_tag{root_} << "unknown exception";
        running_ = false;
        return;
    }
    APPLOG(log_level::info) << root_tag{root_} << "thread terminated";
    running_ = false;
}

// Queues the files below rel at any depth. Subfolders give no item of their own: for a new folder
// "a" holding "b/c.txt", only CREATE_FILE for "a/b/c.txt" is pushed here.
void monitor::walk_tree(item_queue& queue, fs::path const& rel) {
    APPLOG(log_level::debug) << root_tag{root_} << "walk_tree: " << quoted(rel);
    if (is_restricted(root_, rel)) return;
    detail::folder_listing listing(root_ / rel);
    // Catches a failed open. The same call after the loop catches a failed read, since next()
    // returns nullptr in both cases.
    listing.throw_if_failed();
    while (dirent const* entry = listing.next()) {
        char const* name = entry->d_name;
        if (detail::is_hidden(name)) continue;
        struct stat st;
        if (!listing.status(name, st)) continue; // gone since the listing
        auto const kind = detail::kind_of(st.st_mode);
        if (skipped(kind, name, ignored_)) continue;
        fs::path child = rel / name;
        if (kind == detail::entry_kind::folder) {
            walk_tree(queue, child);
        } else if (!detail::is_master_with_edit(root_, child)) {
            item created(item::CREATE_FILE, std::move(child));
            created.monitor = self_;
            queue.push(std::move(created));
        }
    }
    listing.throw_if_failed();
}

namespace {

// Compares the tree with state and uses state up on the way: each visited folder is taken out, so
// what is left at the end was not visited.
struct diff_walk {
    fs::path const& root;
    std::set<std::string> const& ignored;
    std::weak_ptr<monitor> const& self;
    item_queue& queue;
    tree_state& state;
    monitor::path_filter const& filter;

    void push(item::change_type type, fs::path path) {
        item change(type, std::move(path));
        change.monitor = self;
        queue.push(std::move(change));
    }

    void compare(fs::path const& rel) {
        // Takes the folder's file map out without copying it. For an unknown folder an empty map
        // stands in, so its files count as new.
        auto node = state.extract(rel);
        bool const found = !node.empty();
        if (!found)
            APPLOG(log_level::debug) << root_tag{root} << "in diff_tree() rel_path '" << quoted(rel)
                                     << "' not found in old state";
        tree_state::mapped_type empty_files;
        auto& files = found ? node.mapped() : empty_files;

        detail::folder_listing listing(root / rel);
        listing.throw_if_failed();
        while (dirent const* entry = listing.next()) {
            char const* name = entry->d_name;
            if (detail::is_hidden(name)) continue;
            struct stat st;
            if (!listing.status(name, st)) continue; // gone since the listing
            auto const kind = detail::kind_of(st.st_mode);
            if (skipped(kind, name, ignored)) continue;
            if (kind == detail::entry_kind::folder) {
                fs::path child = rel / name;
                // An unknown subfolder gives no item itself; it shows only through the files
                // created in it.
                if (!is_restricted(root, child)) compare(child);
            } else if (kind == detail::entry_kind::regular_file) {
                fs::path child = rel / name;
                // A file skipped here stays in files if state knew it, and so comes out as
                // removed.
                if (detail::is_master_with_edit(root, child)) continue;
                // The filter is asked only about files that state does not hold; changed and
                // vanished ones are reported without it.
                auto known = files.find(name);
                if (known != files.end()) {
                    bool const same = known->second.first == static_cast<std::uint64_t>(st.st_size) &&
                                      known->second.second == st.st_mtim.tv_sec;
                    // Erased once matched, so that what remains after the loop is what is gone.
                    files.erase(known);
                    if (!same) push(item::MODIFY_FILE, std::move(child));
                } else if (!filter || filter(child)) {
                    push(item::CREATE_FILE, std::move(child));
                }
            }
        }
        // A read error has to throw before the removals are pushed, or files not yet read would be
        // reported as gone.
        listing.throw_if_failed();
        for (auto const& [name, stamp] : files)
            push(item::REMOVE_FILE, rel / name);
    }
};

} // namespace

void monitor::diff_tree(item_queue& queue, tree_state& state, path_filter const& filter) {
    APPLOG(log_level::info) << root_tag{root_} << "diff_tree start";
    diff_walk walk{root_, ignored_, self_, queue, state, filter};
    walk.compare(fs::path());
    // The map is ordered by path, so a vanished "a" comes before "a/b" and each gets its own
    // REMOVE_DIR. The files in them get no REMOVE_FILE.
    for (auto const& [folder, files] : state)
        walk.push(item::REMOVE_DIR, folder);
    APPLOG(log_level::info) << root_tag{root_} << "diff_tree done";
}

} // namespace fsmon
