/*
 * Decides which folders and files of a watched tree are left out, and maps a master picture inside
 * a photo package to the place of its edited copy. The two layout tests recognise a package by its
 * marker entries on disk; the folder rule applies them to an entry's parent, the file rule reaches
 * them through edited_version_path. Nothing is cached, so a verdict reflects the disk at the time
 * of the call. Paths come as a root plus a path relative to it, and an empty relative path, the
 * root itself, is not restricted.
 */
#include "fsmon/restrictions.hpp"

#include "fsmon/quoted.hpp"
#include "restrictions_detail.hpp"

#include "applog/logger.hpp"

#include <string>
#include <string_view>

namespace fsmon {

namespace fs = std::filesystem;

namespace {

// Marker names of the photo manager's library packages.
std::string const spot_file = "iPhoto.ipspot";
std::string const album_data_file = "AlbumData.xml";
std::string const old_data = "Data";
std::string const old_originals = "Originals";
std::string const old_modified = "Modified";
std::string const new_database = "Database";
std::string const new_masters = "Masters";
std::string const new_previews = "Previews";

// Judges the last element alone: "plain/.x" is hidden, ".hidden/h.jpg" is not, so a caller has to
// stop at the hidden folder itself. A path ending in "/" leaves start at the end of the text and
// counts as not hidden.
bool hidden_name(fs::path const& rel) {
    std::string const& text = rel.native();
    std::size_t const slash = text.rfind('/');
    std::size_t const start = slash == std::string::npos ? 0 : slash + 1;
    return start < text.size() && text[start] == '.';
}

// The folder that holds `rel` inside `root`.
fs::path parent_folder(fs::path const& root, fs::path const& rel) {
    return rel.has_parent_path() ? root / rel.parent_path() : root;
}

} // namespace

bool is_iphoto_library(fs::path const& folder) {
    if (!fs::exists(folder / spot_file) || !fs::exists(folder / album_data_file) ||
        !fs::is_directory(folder / old_data) || !fs::is_directory(folder / old_originals) ||
        !fs::is_directory(folder / old_modified))
        return false;
    APPLOG(applog::log_level::debug) << "is_iphoto_library: " << quoted(folder);
    return true;
}

bool is_iphoto_library_new(fs::path const& folder) {
    if (!fs::exists(folder / spot_file) || !fs::exists(folder / album_data_file) ||
        !fs::is_directory(folder / new_database) || !fs::is_directory(folder / new_masters))
        return false;
    APPLOG(applog::log_level::debug) << "is_iphoto_library_new: " << quoted(folder);
    return true;
}

bool is_restricted(fs::path const& root, fs::path const& rel) {
    if (rel.empty()) return false;
    if (hidden_name(rel)) {
        APPLOG(applog::log_level::debug) << "is_restricted: (hidden) " << quoted(rel);
        return true;
    }
    fs::path const parent = parent_folder(root, rel);
    std::string const name = rel.filename().native();
    // A folder with the markers of both layouts has to satisfy both tests: its Originals gets past
    // this one and is refused by the next, its Masters is refused here.
    if (is_iphoto_library(parent) && name != old_originals && name != old_modified) {
        APPLOG(applog::log_level::debug) << "is_restricted: (iphoto) " << quoted(rel);
        return true;
    }
    // A picture folder of the older layout is still judged by the newer one.
    if (is_iphoto_library_new(parent) && name != new_masters && name != new_previews) {
        APPLOG(applog::log_level::debug) << "is_restricted: (iphoto_new) " << quoted(rel);
        return true;
    }
    return false;
}

fs::path edited_version_path(fs::path const& root, fs::path const& rel) {
    // Split on "/" by hand: every file of a walk passes here and almost none lies in a package.
    std::string const& text = rel.native();
    std::size_t start = 0;
    for (std::size_t slash = text.find('/'); slash != std::string::npos;
         start = slash + 1, slash = text.find('/', start)) {
        std::string_view const element(text.data() + start, slash - start);
        // In "Old/Originals/2010/a.jpg" the second element matches, giving package "Old" and rest
        // "2010/a.jpg", hence "Old/Modified/2010/a.jpg". A match outside a package lets the search
        // go on deeper. The file name has no slash after it and is not examined.
        if (element != new_masters && element != old_originals) continue;
        fs::path const package = text.substr(0, start == 0 ? 0 : start - 1);
        fs::path const rest = text.substr(slash + 1);
        if (is_iphoto_library(root / package)) return package / old_modified / rest;
        if (is_iphoto_library_new(root / package)) return package / new_previews / rest;
    }
    return {};
}

namespace detail {

bool is_master_with_edit(fs::path const& root, fs::path const& rel) {
    fs::path const edited = edited_version_path(root, rel);
    // edited_version_path builds its result without looking whether it exists, so a master without
    // an edit is told apart here.
    if (edited.empty() || !fs::exists(root / edited)) return false;
    APPLOG(applog::log_level::debug) << "is_restricted_file: (original) " << quoted(rel);
    return true;
}

} // namespace detail

bool is_restricted_file(fs::path const& root, fs::path const& rel) {
    if (rel.empty()) return false;
    if (hidden_name(rel)) {
        APPLOG(applog::log_level::debug) << "is_restricted_file: (hidden) " << quoted(rel);
        return true;
    }
    // symlink_status describes the link itself; status would follow it and report the target's
    // type.
    if (fs::is_symlink(fs::symlink_status(root / rel))) {
        APPLOG(applog::log_level::debug) << "is_restricted_file: (symlink) " << quoted(rel);
        return true;
    }
    return detail::is_master_with_edit(root, rel);
}

} // namespace fsmon
