// Folders removed or moved, files moved, photos whose last file is gone or whose pixels cannot be read.

#include <vector>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/filesystem/operations.hpp>

#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesFragments.hpp"
#include "Data/Lib_ImagesNotPresent.hpp"
#include "LibraryDetail.hpp"
#include "LibraryInternal.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "fsmon/restrictions.hpp"

namespace Logic {

namespace {

namespace bfs = boost::filesystem;
using applog::log_level;
using Data::Lib::ImageId;
using Data::Lib::ImagesFiles;

// The folder's text followed by one "/".
std::string folder_prefix(bfs::path const& folder) {
    // An ending slash is kept single: "2021" and "2021/" both give "2021/", and an empty path
    // gives "/". With the slash in the prefix, "2021/" cannot match a sibling folder such as
    // "2021b".
    std::string text = folder.string();
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

bool folder_begins_with(std::string const& text, std::string const& prefix) {
    // A text shorter than the prefix compares unequal, so the folder's own path without its slash
    // does not match.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The file paths whose text LIKE preselects for the folder (or equals `also`), in query order. LIKE
// ignores case and reads "_" and "%" as wildcards: callers test each path against the prefix.
std::vector<bfs::path> preselect(dba::db_sqlite const& db, std::string const& prefix, bfs::path const* also) {
    // The paths are copied out before the caller starts, because callers delete and insert rows of
    // this same table while they walk the list.
    ImagesFiles files(db);
    dba::sql_boolean condition = files.file_path.like(prefix + "%");
    // The LIKE pattern ends the folder name with a slash, so a row whose path is exactly the
    // folder's path needs this second condition.
    if (also) condition = condition || files.file_path == *also;
    unsigned const n = dba::query(dba::select(files.file_path), condition);
    std::vector<bfs::path> out;
    for (files.set_row(0); files.current_row() < n; ++files)
        out.push_back(files.file_path.get());
    return out;
}

std::filesystem::path std_path(bfs::path const& p) {
    return std::filesystem::path(p.string());
}

} // namespace

// Copies the row's values so that they outlive it: callers delete the row and still need its path
// and date. A null file date leaves `date` as constructed, which last_file_deleted writes as a
// null in its note.
Library::detail::file_row Library::detail::file_row::of(ImagesFiles const& row) {
    file_row out;
    out.imageid = row.imageid.get();
    out.path = row.file_path.get();
    if (!row.file_date.is_null()) out.date = row.file_date.get();
    return out;
}

// Keeps the photo's record but marks it absent, and leaves a note from which its file can be
// restored. The caller has already deleted the file rows, and all the writes here belong to the
// caller's transaction.
void Library::detail::last_file_deleted(dba::unique_transaction const& t, file_row const& row) {
    dba::db_sqlite const d = t.db();
    Data::Lib::Images image(d);
    image.present.set(false);
    image.add_date.set(library_internal::now());
    if (image.updateRow(row.imageid) != 1)
        applog::assertion_failed("!\"database failure\"", __PRETTY_FUNCTION__, __FILE__, __LINE__);

    // The restore note: the photo's last file location, its date in the compact ISO form without
    // fractions, or null when the row never had a date.
    json::object note;
    // The note becomes a one-element array, for example a file dated 2021-05-03 10:20:30.5 gives
    // the date "20210503T102030". The trip through time_t is what drops the fraction.
    note["path"] = json::value(row.path.string());
    if (row.date.is_not_a_date_time())
        note["date"] = json::value();
    else
        note["date"] = json::value(boost::posix_time::to_iso_string(
            boost::posix_time::from_time_t(boost::posix_time::to_time_t(row.date))));
    json::array notes;
    notes.push_back(json::value(note));
    Data::Lib::ImagesFragments fragments(d);
    fragments.restore_files.set(notes);
    fragments.updateWhere(fragments.imageid == row.imageid && fragments.frag_num == 0u);

    // Subscribers hear of the photo only once its change has committed.
    comm::event_pool::wrapped_event<Data::Lib::ImagesNotPresent> post{
        &comm::global_event_pool(), Data::Lib::ImagesNotPresent{d, {row.imageid}}};
    d.call_after_commit(post);
}

// Brings the rows under a folder in line with the disk after the folder was removed or renamed
// into a restricted place. A folder that still exists but is restricted loses its rows at once;
// otherwise each path goes through process_file.
void Library::detail::check_dir(bfs::path const& rel_path) {
    if (rel_path.string().empty()) {
        APPLOG(log_level::error) << "check_dir: empty rel_path";
        throw std::invalid_argument("empty rel_path");
    }
    std::string const base = folder_prefix(rel_path);
    bfs::path const full = bfs::path(base_path.string()) / rel_path;
    if (bfs::is_directory(full) && fsmon::is_restricted(base_path, std_path(rel_path))) {
        // The folder now holds what the library must not contain: its rows go without reading a file.
        dba::unique_transaction t(db);
        for (bfs::path const& p : preselect(db, base, nullptr)) {
            if (!folder_begins_with(p.string(), base)) continue;
            ImagesFiles row(db);
            // The list was read earlier, so a path that no longer has a row is skipped.
            if (row.queryRow(p) != 1) continue;
            file_row const gone = file_row::of(row);
            // The row must go before the count. With two files of one photo in the folder, the
            // first deletion leaves 1 and the second leaves 0, so the photo is marked absent once,
            // with the second file's path in its note.
            row.deleteRow();
            if (library_internal::remaining_files(db, gone.imageid) == 0) last_file_deleted(t, gone);
        }
        t.commit();
        return;
    }
    // A row for `rel_path` itself is included too, in case the removed name was recorded as a
    // file.
    for (bfs::path const& p : preselect(db, base, &rel_path))
        if (p == rel_path || folder_begins_with(p.string(), base)) process_file(p);
}

void Library::detail::rename_dir(bfs::path const& new_path, bfs::path const& old_path) {
    // A folder moved to where the library must not look counts as removed, so its old paths are
    // checked and no new ones are recorded.
    if (fsmon::is_restricted(base_path, std_path(new_path))) {
        check_dir(old_path);
        return;
    }
    if (old_path.string().empty()) {
        APPLOG(log_level::error) << "rename_dir: empty old_path";
        throw std::invalid_argument("empty old_path");
    }
    std::string const base = folder_prefix(old_path);
    for (bfs::path const& p : preselect(db, base, nullptr)) {
        // LIKE ignores case, so rows under "Trip/" turn up when "trip/" was renamed; they belong
        // to another path and stay as they are.
        if (!folder_begins_with(p.string(), base)) {
            APPLOG(log_level::warning) << prefix() << "path '" << p.string() << "'"
                                       << " found in db does not have required base"
                                       << " '" << base << "'";
            continue;
        }
        // Swaps the leading folder and keeps the rest: renaming "2021" to "2022" cuts 5 characters
        // from "2021/trip/a.jpg" and gives "2022/trip/a.jpg".
        move_file(new_path / bfs::path(p.string().substr(base.size())), p);
    }
}

// Gives the photo a second file row at the new path before the old path is checked. The photo then
// still has a file when the old row goes, and so keeps its record instead of being marked absent.
void Library::detail::move_file(bfs::path const& new_path, bfs::path const& old_path) {
    {
        dba::unique_transaction t(db);
        ImagesFiles old_row(db);
        if (old_row.queryRow(old_path) == 1) {
            ImagesFiles moved(db);
            moved.imageid.set(old_row.imageid.get());
            if (!old_row.file_date.is_null()) moved.file_date.set(old_row.file_date.get());
            moved.file_path.set(new_path);
            // A row already at the new path is left untouched, and process_file below settles what
            // it should hold.
            if (moved.insertOrIgnore() == 0)
                APPLOG(log_level::info)
                    << prefix() << "new path already in db: " << library_internal::quoted(new_path);
        }
        t.commit();
    }
    // The new path goes first, while the old row still stands. If the old path had no row, nothing
    // was inserted and the new path is handled like any other.
    process_file(new_path);
    process_file(old_path);
}

void Library::detail::image_load_failed(ImageId const& id) {
    std::vector<file_row> rows;
    {
        dba::unique_transaction t(db);
        ImagesFiles files(db);
        unsigned const n = files.queryWhere(files.imageid == id);
        // Without file rows there is nothing to delete, and rows.front() below needs at least one.
        if (n == 0) return;
        for (files.set_row(0); files.current_row() < n; ++files)
            rows.push_back(file_row::of(files));
        ImagesFiles all(db);
        all.deleteWhere(all.imageid == id);
        // One absence note is written for the whole photo, from its first file row, however many
        // files it had.
        last_file_deleted(t, rows.front());
        t.commit();
    }
    // With their rows gone, the paths are examined afresh, after the deletion's transaction has
    // ended.
    for (file_row const& row : rows)
        process_file(row.path);
}

} // namespace Logic
