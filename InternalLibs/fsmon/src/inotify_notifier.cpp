/*
 * Turns inotify events into items by comparing folder snapshots: an event only marks its folder as
 * pending, and what changed comes from the difference between that folder's last two listings.
 * next_change hands out the current folder's differences one by one, then takes the next folder of
 * the batch, and collects a new batch when none is left. Turning a difference into an item also
 * updates the registry of folders, so differences must be consumed in order. next_change holds one
 * mutex throughout, while stop and simulate_overflow signal it through atomics and a wake
 * descriptor.
 */
#include "fsmon/detail/inotify_notifier.hpp"

#include "folder_listing.hpp"
#include "fsmon/restrictions.hpp"

#include "applog/logger.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iomanip>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fsmon {

namespace fs = std::filesystem;
using applog::log_level;

change_notifier::~change_notifier() = default;

// inotify_notifier::detail (external linkage) holds these types as members, so they live in a named
// namespace, not an anonymous one.
namespace inotify_parts {

// Entries created, deleted, moved in and out, written and closed, attributes changed; the folder itself
// deleted or moved. Links are not followed and only folders are watched.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

// Holds only a reference, so it must be used within the statement that makes it, as in
// prefix{full_path(rel)}, whose temporary string lives until that statement ends.
struct prefix {
    std::string const& path;
};

// With & as the escape character, a quote or an ampersand in the path gets an & in front: a"b is
// written as "a&"b".
std::ostream& operator<<(std::ostream& out, prefix const& p) {
    return out << "osx_fsevents[" << std::quoted(p.path, '"', '&') << "] ";
}

// What tells two versions of an entry apart: the whole modification time and the size.
struct stamp {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    std::uint64_t size = 0;
    friend bool operator==(stamp const&, stamp const&) = default;
};

struct snapshot_entry {
    ino_t inode = 0;
    std::string name;
    // Needed beside the inode, because the number of a deleted entry can be given to a new entry
    // of another kind.
    bool folder = false;
    struct stamp stamp;
};

using snapshot = std::vector<snapshot_entry>;

// One reported pair; either side may be absent.
struct difference {
    // Only previous means removed and only latest means created. With both set, different stamps
    // mean rewritten and equal stamps mean renamed; to_item relies on this.
    std::optional<snapshot_entry> previous;
    std::optional<snapshot_entry> latest;
};

bool same_time(timespec const& a, timespec const& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The empty path is the root, whose entries get no leading slash: "" and "a" give "a", while "a"
// and "b" give "a/b".
std::string join(std::string const& rel, std::string const& name) {
    return rel.empty() ? name : rel + '/' + name;
}

// The root has depth 0, "a" has 1 and "a/b" has 2.
std::size_t depth(std::string const& rel) {
    return rel.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
}

// Owns one descriptor. Copies are deleted because two owners would close the same number twice,
// the second time perhaps after the system had reused it. As members, these also close the first
// descriptor when a later step of the constructor throws.
class unique_fd {
  public:
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    unique_fd(unique_fd const&) = delete;
    unique_fd& operator=(unique_fd const&) = delete;
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

int checked_fd(int fd, char const* what) {
    if (fd < 0) throw std::runtime_error(std::string(what) + " failed: " + std::strerror(errno));
    return fd;
}

// Uses lstat, so that a link gives its own inode and not its target's, in line with IN_DONT_FOLLOW
// in the watch mask.
std::optional<ino_t> get_inode(std::string const& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return st.st_ino;
    APPLOG(log_level::warning) << "osx_fsevents get_inode[" << std::quoted(path, '"', '&') << "] "
                               << "lstat: " << std::strerror(errno);
    return std::nullopt;
}

} // namespace inotify_parts

using namespace inotify_parts;

struct inotify_notifier::detail {
    // One folder of the registry. It is shared because pending, deferred, batch and current may
    // still hold it after it left the registry; registered and gone tell next_change to pass over
    // it.
    struct subdir_type {
        std::string rel; // relative to the root, renamed in place when a folder above is renamed
        ino_t inode = 0;
        int wd = -1;            // the watch, or -1 when unwatched
        bool registered = true; // false once dropped from the registry or replaced there
        bool gone = false;      // the kernel ended the watch: the folder was deleted
        bool queued = false;    // named by an event of the batch being collected
        bool deferred = false;  // was not where the registry says; retried once with the next batch
        // The first scan fills previous only, so a folder has no differences until its second scan
        // fills latest.
        std::optional<snapshot> previous;
        std::optional<snapshot> latest;
        std::vector<difference> differences;
        // Index of the pair in differences that next_change hands out next.
        std::size_t next = 0;
    };
    using subdir_ptr = std::shared_ptr<subdir_type>;

    detail(fs::path const& root_path, std::set<std::string> const& ignored_names,
           notifier_settings const& notifier_settings)
        : root(root_path), root_text(trimmed(root_path.native())), ignored(ignored_names),
          settings(notifier_settings),
          inotify(checked_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), "inotify_init1")),
          wake(checked_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")) {
        auto inode = get_inode(root_text);
        if (!inode) {
            APPLOG(log_level::error) << prefix{root_text} << "get_inode failed";
            throw std::runtime_error("get_inode failed");
        }
        // Watches and lists the tree below the root before the constructor returns. These first
        // listings become the baseline, so what already exists is not reported.
        root_dir = create_subdir(std::string(), *inode);
        subdirs[*inode] = root_dir;
        // next_change reads current without a null check, so it needs a folder from the start; the
        // root has no differences yet.
        current = root_dir;
        APPLOG(log_level::info) << prefix{root_text} << "constructed";
    }

    ~detail() { APPLOG(log_level::info) << prefix{root_text} << "destructed"; }

    // The size check keeps a root of "/" as it is, while "/data//" becomes "/data". full_path
    // relies on this, as it adds its own slash.
    static std::string trimmed(std::string text) {
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    }

    std::string full_path(std::string const& rel) const {
        return rel.empty() ? root_text : root_text + '/' + rel;
    }

    // --- registry ---

    subdir_ptr create_subdir(std::string const& rel, ino_t inode) {
        auto s = std::make_shared<subdir_type>();
        s->rel = rel;
        s->inode = inode;
        std::string const full = full_path(rel);
        // The watch comes before the listing, so that nothing created in between is missed.
        int const wd = ::inotify_add_watch(inotify.get(), full.c_str(), watch_mask);
        if (wd < 0) {
            // A folder that cannot be watched still joins the registry with wd at -1 and is listed
            // like the others. With no events of its own, it is rescanned only when an overflow
            // rescans every folder.
            APPLOG(log_level::error) << prefix{full} << "inotify_add_watch failed: " << std::strerror(errno);
        } else {
            s->wd = wd;
            // inotify returns the same wd for a folder it already watches, such as one reached
            // again at a new path. The newest entry then takes the watch over, which is why
            // drop_subdirs checks who holds it.
            watches[wd] = s;
        }
        // The first rescan sets previous even when the listing failed, as an empty snapshot, so
        // the loop below may dereference it. That loop registers the whole subtree through
        // add_subdir.
        rescan(*s);
        for (auto const& entry : *s->previous)
            if (entry.folder) add_subdir(*s, entry.name);
        return s;
    }

    // Registers a folder and its subtree. A restricted folder, or one that has vanished by now,
    // stays out of the registry, though to_item still reports its creation.
    void add_subdir(subdir_type const& parent, std::string const& name) {
        std::string const rel = join(parent.rel, name);
        if (is_restricted(root, rel)) return;
        auto inode = get_inode(full_path(rel));
        if (!inode) {
            APPLOG(log_level::debug) << prefix{full_path(parent.rel)} << "error adding subdir " << name;
            return;
        }
        auto s = create_subdir(rel, *inode);
        auto& slot = subdirs[*inode];
        // The inode is already registered when a folder moved here from another parent whose
        // removal has not been reported yet. Clearing the flag makes next_change skip queued work
        // for the old entry. As the registry now holds the new path, a later drop of the old path
        // does not touch this folder.
        if (slot && slot != s) slot->registered = false;
        slot = s;
        APPLOG(log_level::debug) << prefix{full_path(parent.rel)} << "added subdir " << name << " " << *inode;
    }

    // Whether `rel` is the folder `top` or lies below it.
    static bool below(std::string const& rel, std::string const& top) {
        // The slash test keeps "ab" from counting as below "a"; "a" itself and "a/x" do count.
        return rel == top ||
               (rel.size() > top.size() && rel.compare(0, top.size(), top) == 0 && rel[top.size()] == '/');
    }

    // Rewrites one path component in place: with parent "p", old name "a" and new name "bc", at is
    // 2 and "p/a/x" becomes "p/bc/x". Keys are inodes and a watch follows the folder rather than
    // its path, so neither map needs a change.
    void rename_subdirs(subdir_type const& parent, std::string const& old_name, std::string const& new_name) {
        std::string const top = join(parent.rel, old_name);
        std::size_t const at = parent.rel.empty() ? 0 : parent.rel.size() + 1;
        for (auto& [inode, s] : subdirs) {
            if (!below(s->rel, top)) continue;
            APPLOG(log_level::debug) << prefix{full_path(s->rel)} << "renaming subdir " << inode;
            s->rel.replace(at, old_name.size(), new_name);
        }
    }

    // Takes a folder and everything below it out of the registry by path, so the paths must be up
    // to date when this runs.
    void drop_subdirs(subdir_type const& parent, std::string const& name) {
        std::string const top = join(parent.rel, name);
        for (auto it = subdirs.begin(); it != subdirs.end();) {
            subdir_type& s = *it->second;
            if (!below(s.rel, top)) {
                ++it;
                continue;
            }
            APPLOG(log_level::debug) << prefix{root_text} << "removed subdir " << s.rel << " " << it->first;
            s.registered = false;
            if (s.wd >= 0) {
                auto w = watches.find(s.wd);
                // The watch may have been taken over by a newer entry for the same folder; it must
                // then stay in place.
                if (w != watches.end() && w->second == it->second) {
                    // Erased before the kernel call, so that the IN_IGNORED event which this call
                    // causes finds no entry in handle and is dropped.
                    watches.erase(w);
                    ::inotify_rm_watch(inotify.get(), s.wd);
                }
                s.wd = -1;
            }
            it = subdirs.erase(it);
        }
    }

    // A registered folder whose watch has ended is taken as deleted, so a folder now listed with
    // its inode number is a new one that reuses the number. An unknown inode gives false.
    bool registration_gone(ino_t inode) const {
        auto it = subdirs.find(inode);
        return it != subdirs.end() && it->second->gone;
    }

    // --- snapshots ---

    // Waits for a file still being created; a stop cuts the wait short.
    void pause() {
        // stop writes to wake and nothing reads it back, so after a stop each further pause
        // returns at once.
        pollfd fd{wake.get(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(settings.empty_file_pause.count()));
    }

    // `known`: the folder's last snapshot, or none for its first listing. Only an entry that it does not
    // hold is waited for, so that a file left empty for good costs one wait, and none at start.
    snapshot list_folder(std::string const& full, snapshot const* known) {
        std::unordered_set<ino_t> known_inodes;
        if (known)
            for (auto const& entry : *known)
                known_inodes.insert(entry.inode);
        snapshot snap;
        fsmon::detail::folder_listing listing(full);
        while (dirent const* e = listing.next()) {
            if (fsmon::detail::is_hidden(e->d_name)) continue;
            snapshot_entry entry;
            // The inode and type from the directory entry stand in when the status cannot be read;
            // the stamp then stays zero. Any type other than folder or link, an unknown one
            // included, counts as a file at this point.
            entry.inode = e->d_ino;
            entry.name = e->d_name;
            auto kind = e->d_type == DT_DIR   ? fsmon::detail::entry_kind::folder
                        : e->d_type == DT_LNK ? fsmon::detail::entry_kind::symlink
                                              : fsmon::detail::entry_kind::regular_file;
            // With 3 attempts, a new file that stays empty with equal times is read three times
            // with two pauses between, then accepted with size 0. A failed status read uses up an
            // attempt without a pause.
            for (unsigned attempt = 0; attempt < settings.empty_file_attempts; ++attempt) {
                struct stat st;
                if (!listing.try_status(e->d_name, st)) continue;
                kind = fsmon::detail::kind_of(st.st_mode);
                entry.inode = st.st_ino;
                // Equal times and no content: a file just created and not yet written.
                if (!same_time(st.st_ctim, st.st_mtim) ||
                    (!same_time(st.st_atim, st.st_mtim) && !same_time(st.st_atim, st.st_ctim)) ||
                    st.st_size > 0) {
                    entry.stamp = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                   static_cast<std::uint64_t>(st.st_size)};
                    break;
                }
                // Known entries are looked up by inode, so an empty file that was merely renamed
                // within the folder is not waited for either.
                if (!known || known_inodes.count(entry.inode) != 0 || stopped ||
                    attempt + 1 == settings.empty_file_attempts) {
                    entry.stamp = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, 0};
                    break;
                }
                pause();
            }
            // What the walks leave out is never reported: links and ignored names at any depth.
            if (kind == fsmon::detail::entry_kind::symlink || ignored.count(entry.name) != 0) continue;
            // From here on there are only folders and files: a socket or a pipe is handled as a
            // file.
            entry.folder = kind == fsmon::detail::entry_kind::folder;
            snap.push_back(std::move(entry));
        }
        if (listing.error()) {
            APPLOG(log_level::error) << prefix{full} << "scandir failed: "
                                     << " " << std::strerror(listing.error().value());
            snap.clear();
        }
        return snap;
    }

    // Shifts a window of two snapshots: scan 1 sets previous, scan 2 sets latest and gives the
    // first differences, and scan 3 moves latest to previous before storing the new one. known
    // points into s, so s may change only after the listing is done.
    void rescan(subdir_type& s) {
        snapshot const* known = s.latest ? &*s.latest : s.previous ? &*s.previous : nullptr;
        snapshot snap = ignored.count(s.rel) != 0 ? snapshot() : list_folder(full_path(s.rel), known);
        if (!s.previous) {
            s.previous = std::move(snap);
        } else if (!s.latest) {
            s.latest = std::move(snap);
        } else {
            s.previous = std::move(s.latest);
            s.latest = std::move(snap);
        }
        // next_change rescans a folder only after the current folder's pairs are used up, so no
        // pair still to be reported is lost here.
        s.differences.clear();
        s.next = 0;
        if (s.previous && s.latest) compare(s);
    }

    // The pairs of one folder's previous and latest snapshots, in report order.
    void compare(subdir_type& s) {
        snapshot const& before = *s.previous;
        snapshot const& after = *s.latest;
        // The name maps hold views into the snapshots' strings, so neither snapshot may change
        // while this runs.
        std::unordered_map<ino_t, std::size_t> after_by_inode;
        std::unordered_map<std::string_view, std::size_t> after_by_name;
        for (std::size_t i = 0; i < after.size(); ++i) {
            // emplace keeps the first index when several names share one inode, as hard links do.
            after_by_inode.emplace(after[i].inode, i);
            after_by_name.emplace(after[i].name, i);
        }
        std::unordered_set<ino_t> before_inodes;
        std::unordered_set<std::string_view> before_names;
        auto& out = s.differences;
        for (snapshot_entry const& old : before) {
            before_inodes.insert(old.inode);
            before_names.insert(old.name);
            // after.size() stands for no match. When the inode and the name lead to different
            // entries, the one listed first wins: inode at index 3 and name at index 1 give 1.
            std::size_t match = after.size();
            if (auto it = after_by_inode.find(old.inode); it != after_by_inode.end()) match = it->second;
            if (auto it = after_by_name.find(old.name); it != after_by_name.end())
                match = std::min(match, it->second);
            if (match == after.size()) {
                out.push_back({old, std::nullopt});
                continue;
            }
            snapshot_entry const& now = after[match];
            if (now.name != old.name) { // the same inode under another name
                if (now.folder != old.folder || (old.folder && registration_gone(old.inode))) {
                    // A new entry that reuses a deleted one's inode number.
                    out.push_back({old, std::nullopt});
                    out.push_back({std::nullopt, now});
                } else if (!now.folder && now.stamp != old.stamp) {
                    // Renamed and rewritten: the new name changed and the old one is gone.
                    out.push_back({old, now});
                    // to_item makes MODIFY_FILE of the new path from the first pair and
                    // REMOVE_FILE of the old path from the second.
                    out.push_back({old, std::nullopt});
                } else {
                    snapshot_entry renamed = old;
                    // A folder's own time changes with its entries, and to_item takes unequal
                    // stamps for a rewrite. Copying the new stamp makes the pair come out as
                    // RENAME_DIR.
                    if (now.folder) renamed.stamp = now.stamp;
                    out.push_back({renamed, now});
                }
            } else if (now.folder != old.folder ||
                       (now.folder && (now.inode != old.inode || registration_gone(old.inode)))) {
                // Replaced under the same name by another kind of entry or another folder.
                out.push_back({old, std::nullopt});
                // The removal has to come first. Both pairs have the same path, and drop_subdirs
                // works by path, so in the other order it would drop the folder just registered.
                out.push_back({std::nullopt, now});
            } else if (now.stamp != old.stamp && !now.folder) {
                // A changed stamp on a folder gives no pair, since the folder's own rescan tells
                // what changed inside it.
                out.push_back({old, now});
            }
        }
        // Old entries were settled above, so only an entry whose inode and name are both unknown
        // counts as new.
        for (snapshot_entry const& now : after)
            if (before_inodes.count(now.inode) == 0 && before_names.count(now.name) == 0)
                out.push_back({std::nullopt, now});
    }

    // The item of one pair of the current folder, or none when the pair tells nothing.
    std::optional<item> to_item(subdir_type& s, difference const& d) {
        if (!d.previous && d.latest) {
            std::string path = join(s.rel, d.latest->name);
            if (d.latest->folder) {
                // The first listing of the new subtree becomes its baseline, so files already in
                // it give no items from here; monitor walks the folder after CREATE_DIR to queue
                // them.
                add_subdir(s, d.latest->name);
                return item(item::CREATE_DIR, std::move(path));
            }
            return item(item::CREATE_FILE, std::move(path));
        }
        if (d.previous && d.latest) {
            std::string old_path = join(s.rel, d.previous->name);
            std::string path = join(s.rel, d.latest->name);
            if (d.previous->stamp != d.latest->stamp) {
                if (d.latest->folder) return std::nullopt;
                item modified(item::MODIFY_FILE, std::move(path));
                modified.written = true;
                return modified;
            }
            if (d.latest->folder) {
                // Updates the paths of the folders below at once, because next_change checks the
                // later folders of this batch by their registered paths.
                rename_subdirs(s, d.previous->name, d.latest->name);
                return item(item::RENAME_DIR, std::move(path), std::move(old_path));
            }
            return item(item::RENAME_FILE, std::move(path), std::move(old_path));
        }
        if (d.previous) {
            std::string path = join(s.rel, d.previous->name);
            if (d.previous->folder) {
                // Unregisters the whole subtree, so queued folders below are skipped and only the
                // top folder is reported as removed.
                drop_subdirs(s, d.previous->name);
                return item(item::REMOVE_DIR, std::move(path));
            }
            return item(item::REMOVE_FILE, std::move(path));
        }
        return std::nullopt;
    }

    // --- events ---

    // Waits up to `timeout_ms` (-1: without end); true when events are ready. Throws aborted on stop.
    bool wait_for_events(int timeout_ms) {
        pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        int const ready = ::poll(fds, 2, timeout_ms);
        // Tested before the result of poll, so that a stop wins even when events are ready too.
        if (stopped) throw aborted();
        if (ready < 0) {
            // An interrupting signal counts as no events; both callers loop and wait again.
            if (errno == EINTR) return false;
            throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
        }
        if (fds[1].revents != 0) throw aborted();
        return (fds[0].revents & POLLIN) != 0;
    }

    // Reads every event the kernel holds; with `discard` they are dropped unseen.
    void read_events(bool discard) {
        // Aligned for the event header, because events are read in place from this buffer.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t const n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                // The descriptor is non-blocking, so EAGAIN means the queue has been emptied; this
                // is the usual way out of the loop.
                if (errno == EAGAIN) return;
                throw std::runtime_error(std::string("inotify read failed: ") + std::strerror(errno));
            }
            if (n == 0 || discard) {
                if (n == 0) return;
                continue;
            }
            for (char const* p = buffer; p < buffer + n;) {
                auto const& event = *reinterpret_cast<inotify_event const*>(p);
                handle(event);
                // len covers the name with its padding, so the next header starts right behind it.
                p += sizeof(inotify_event) + event.len;
            }
        }
    }

    void handle(inotify_event const& event) {
        // An overflow event belongs to no watch and would be dropped by the lookup below, so it is
        // tested first.
        if (event.mask & IN_Q_OVERFLOW) {
            overflow = true;
            return;
        }
        auto it = watches.find(event.wd);
        if (it == watches.end()) return; // a watch dropped from the registry
        // A copy of the pointer, not a reference, because the map entry is erased below while s is
        // still in use.
        subdir_ptr const s = it->second;
        if (event.mask & IN_IGNORED) {
            s->gone = true;
            // Marks the watch as ended, so that drop_subdirs does not try to remove it again.
            s->wd = -1;
            watches.erase(it);
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            // Any other folder's removal or move is told by its parent.
            if (s == root_dir) root_changed = true;
            return;
        }
        // An event without a name is about the folder itself, such as changed attributes, and its
        // entries need no new listing.
        if (event.len == 0) return;
        char const* name = event.name;
        // list_folder leaves out the same names, so a rescan for them would find nothing.
        if (fsmon::detail::is_hidden(name) || ignored.count(name) != 0) return;
        // Keeps a folder in pending once, however many events name it.
        if (!s->queued) {
            s->queued = true;
            pending.push_back(s);
        }
    }

    // Waits for the first event, collects for the latency, then makes the batch of folders to rescan,
    // parents before their children so that renames above a folder are known before it is listed.
    void collect_batch() {
        for (;;) {
            if (stopped) throw aborted();
            if (overflow_requested.exchange(false)) {
                // Drops the waiting events as a real overflow would, so that the full rescan has
                // to find the changes.
                read_events(true);
                overflow = true;
                break;
            }
            if (wait_for_events(-1)) read_events(false);
            // Events for hidden or ignored names alone leave nothing to do, and the wait starts
            // again.
            if (!pending.empty() || overflow || root_changed) break;
        }
        // The deadline is fixed once and not moved by later events, so a steady stream of changes
        // cannot hold the batch back.
        auto const deadline = std::chrono::steady_clock::now() + settings.latency;
        for (auto now = std::chrono::steady_clock::now(); now < deadline;
             now = std::chrono::steady_clock::now()) {
            // Rounded up, because a rest of 0.4 ms cut to 0 would make poll return at once and
            // spin until the deadline.
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            if (wait_for_events(static_cast<int>(left.count()))) read_events(false);
        }
        std::vector<subdir_ptr> folders;
        if (overflow) {
            APPLOG(log_level::warning)
                << prefix{root_text} << "event queue overflow: rescanning every folder";
            overflow = false;
            for (auto const& [inode, s] : subdirs)
                folders.push_back(s);
            // A hash map has no useful order. Sorting by path gives a fixed one, which the stable
            // sort by depth keeps among folders of equal depth.
            std::sort(folders.begin(), folders.end(),
                      [](auto const& a, auto const& b) { return a->rel < b->rel; });
            struct stat st;
            // The lost events may include the root's own removal, so its path is checked against
            // its inode.
            if (::lstat(root_text.c_str(), &st) != 0 || st.st_ino != root_dir->inode) root_changed = true;
        } else {
            folders.assign(pending.begin(), pending.end());
        }
        // Folders put off by the previous batch get their second try here.
        folders.insert(folders.end(), deferred.begin(), deferred.end());
        // Cleared as the batch is made, so that events arriving from now on can queue the folder
        // again.
        for (auto const& s : pending)
            s->queued = false;
        pending.clear();
        deferred.clear();
        std::stable_sort(folders.begin(), folders.end(),
                         [](auto const& a, auto const& b) { return depth(a->rel) < depth(b->rel); });
        batch.assign(folders.begin(), folders.end());
    }

    // Pairs of the current folder come first, then the rest of the batch. REMOVE_ROOT waits until
    // both are used up, so changes collected before the root went away are still told.
    item next_change() {
        for (;;) {
            if (current->next < current->differences.size()) {
                difference const d = current->differences[current->next++];
                if (auto change = to_item(*current, d)) return *change;
                continue;
            }
            if (batch.empty()) {
                if (root_changed) {
                    root_changed = false;
                    return item(item::REMOVE_ROOT, fs::path());
                }
                collect_batch();
                continue;
            }
            subdir_ptr const s = batch.front();
            batch.pop_front();
            // An item handed out earlier from this batch may have removed or replaced this folder.
            if (!s->registered || s->gone) continue;
            std::string const full = full_path(s->rel);
            struct stat st;
            // The path has to lead to the registered inode, or another folder's listing would be
            // compared with this one's snapshots.
            bool const found = ::lstat(full.c_str(), &st) == 0;
            if (!found || st.st_ino != s->inode) {
                // A folder above may have been renamed by events still to come: try once more then.
                if (!s->deferred) {
                    s->deferred = true;
                    deferred.push_back(s);
                } else {
                    // Given up for this round; a later event that names the folder starts again
                    // with a first try.
                    s->deferred = false;
                    APPLOG(log_level::warning)
                        << prefix{full} << (found ? "failed to match inode" : "failed to find inode");
                }
                continue;
            }
            s->deferred = false;
            // Keeps the folder alive while its pairs are handed out, even if it leaves the
            // registry meanwhile.
            current = s;
            rescan(*s);
        }
    }

    fs::path const root;
    std::string const root_text;
    std::set<std::string> const ignored;
    notifier_settings const settings;
    // Closing this descriptor ends its watches, so the destructor removes none by hand.
    unique_fd const inotify;
    unique_fd const wake; // written by stop
    // Keyed by inode, which a rename leaves unchanged.
    std::unordered_map<ino_t, subdir_ptr> subdirs;
    std::unordered_map<int, subdir_ptr> watches;
    subdir_ptr root_dir;
    subdir_ptr current;
    // Never reset, so a stopped notifier stays stopped; monitor makes a new one for each start.
    std::atomic<bool> stopped{false};
    std::atomic<bool> overflow_requested{false};
    std::mutex mutex; // held for each whole next_change
    std::vector<subdir_ptr> pending;
    std::vector<subdir_ptr> deferred;
    std::deque<subdir_ptr> batch;
    bool overflow = false;
    bool root_changed = false;
};

inotify_notifier::inotify_notifier(fs::path const& root, std::set<std::string> const& ignored,
                                   notifier_settings const& settings)
    : detail_(std::make_unique<detail>(root, ignored, settings)) {
    APPLOG(log_level::info) << prefix{detail_->root_text} << "constructed";
}

inotify_notifier::~inotify_notifier() = default;

// Does not take the mutex, because next_change holds it while it waits. It only signals and does
// not wait for that call to end.
void inotify_notifier::stop() {
    APPLOG(log_level::info) << prefix{detail_->root_text} << "stop request";
    // The flag is set before the write, so the woken poll finds it set. Further calls write
    // nothing.
    if (!detail_->stopped.exchange(true)) {
        std::uint64_t const one = 1;
        [[maybe_unused]] auto written = ::write(detail_->wake.get(), &one, sizeof one);
    }
    APPLOG(log_level::info) << prefix{detail_->root_text} << "stopped";
}

item inotify_notifier::next_change() {
    auto const self = shared_from_this(); // the notifier outlives this call
    std::lock_guard lock(detail_->mutex);
    return detail_->next_change();
}

void inotify_notifier::simulate_overflow() {
    detail_->overflow_requested = true;
}

// Shared ownership is required, because next_change calls shared_from_this.
std::shared_ptr<change_notifier> make_change_notifier(fs::path const& root,
                                                      std::set<std::string> const& ignored,
                                                      notifier_settings const& settings) {
    return std::make_shared<inotify_notifier>(root, ignored, settings);
}

} // namespace fsmon
