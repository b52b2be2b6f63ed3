#pragma once
// One change below a watched root, as the folder monitor reports it to the library worker.

#include <filesystem>
#include <iosfwd>
#include <memory>

namespace fsmon {

class monitor;

struct item {
    // The numbers are fixed: logs and the worker's switch name them.
    enum change_type : int {
        NO_CHANGE = 0,
        CREATE_FILE = 1,
        MODIFY_FILE = 2,
        REMOVE_FILE = 3,
        RENAME_FILE = 4, // within one folder
        CREATE_DIR = 5,
        RENAME_DIR = 6, // within one parent folder
        REMOVE_DIR = 7,
        REMOVE_ROOT = 8, // the root itself was moved or deleted
        RENAME_ROOT = 9, // reserved
    };

    item() = default;
    item(change_type t, std::filesystem::path p, std::filesystem::path old = {})
        : type(t), path(std::move(p)), old_path(std::move(old)) {}

    change_type type = NO_CHANGE;
    // Relative to the root; for renames the new path; empty for REMOVE_ROOT.
    std::filesystem::path path;
    // For RENAME_FILE and RENAME_DIR the path before the rename; empty otherwise.
    std::filesystem::path old_path;
    // For MODIFY_FILE: the change notifier saw the file written (not only a stamp that differs from
    // what was known). A rewrite within the same second with the same size is then still a change.
    bool written = false;
    // The monitor whose queue received the item.
    std::weak_ptr<fsmon::monitor> monitor;
};

// The printed form used in log lines, for example "RENAME_FILE '"a.jpg"' -> '"b.jpg"'".
std::ostream& operator<<(std::ostream& out, item const& i);

} // namespace fsmon
