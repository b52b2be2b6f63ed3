// Bringing the rows in step with one path: new photos, copies, re-saved and edited files, files gone.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>

#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesWithFiles.hpp"
#include "Data/Lib_Persons.hpp"
#include "LibraryDetail.hpp"
#include "LibraryInternal.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "fsmon/restrictions.hpp"
#include "icache/hash_file.hpp"
#include "icache/tiger.hpp"

namespace Logic {

namespace {

namespace bfs = boost::filesystem;
using Data::Lib::ImageId;
using Data::Lib::Images;
using Data::Lib::ImagesFiles;

// Atomic because the workers of all libraries in the process add to it. An attempt that ends
// invalid is counted too, since take_fingerprint adds to it before it reads anything.
std::atomic<std::uint64_t> fingerprint_count{0};

// Whole seconds only: two writes within the same second give equal values. Throws when the file
// cannot be queried, for example because it has just gone.
boost::posix_time::ptime modification_time(bfs::path const& p) {
    return boost::posix_time::from_time_t(bfs::last_write_time(p));
}

bool begins_with(std::string const& text, std::string const& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::uint64_t Library::detail::fingerprints_taken() {
    return fingerprint_count.load();
}

// Judges by the name alone; the file need not exist. A rooted path is refused, so process_file
// never adds an unknown photo given by absolute path.
bool Library::detail::supported_extension(bfs::path const& path) {
    // Built once, on first use, and shared by all threads.
    static std::set<std::string> const extensions{".jpg", ".jpeg", ".tif", ".tiff", ".png"};
    static std::string const data_folder(library_internal::data_folder_name);
    if (path.has_root_path()) return false;
    std::string const text = path.string();
    // Compares the start of the whole relative path, so ".x/a.jpg" is refused here while
    // "2020/.a.jpg" gets through. A top-level name that merely starts with the data folder's name
    // is refused as well.
    if (!text.empty() && (text[0] == '.' || begins_with(text, data_folder))) return false;
    std::string extension = path.extension().string();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII names can be. ".JPG" becomes ".jpg".
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extensions.count(extension) != 0;
}

// Hashes the file between two readings of its modification time. The result is valid only if both
// times agree and the hashed byte count equals the size on disk, so a file still being written is
// not recorded half-finished. A caller that passes `t1` stretches the guarded span back to its own
// reading.
Library::detail::fingerprint Library::detail::take_fingerprint(bfs::path const& full,
                                                               std::optional<boost::posix_time::ptime> t1) {
    ++fingerprint_count;
    fingerprint fp;
    fp.t1 = t1 ? *t1 : modification_time(full);
    auto const [digest, count] = icache::hash_file(full);
    fp.hash = tiger_base64(tiger_hash(digest));
    fp.size = count;
    boost::posix_time::ptime const t2 = modification_time(full);
    // Sizes are compared at full width: a photo of 4 GiB or more fingerprints like any other.
    fp.valid = fp.t1 == t2 && static_cast<std::uint64_t>(bfs::file_size(full)) == fp.size;
    return fp;
}

// Only sets the field; the caller has to write the row afterwards. The pending entry stays in the
// map.
void Library::detail::take_pending_caption(Images& image, bfs::path const& rel_path) {
    if (image.caption.value().is_set()) return;
    boostx::mutex<detail>::scoped_lock lock(pending_mutex);
    auto const it = pending_captions.find(rel_path);
    if (it != pending_captions.end()) image.caption.set(it->second);
}

void Library::detail::mark_faces_dirty(dba::unique_transaction const& t, Images const& image) {
    dba::db_sqlite const d = t.db();
    ImageId const id = image.imageid.get();
    Data::Lib::Faces faces(d);
    // The increment is an SQL expression, so the stored value is never read into this object
    // first.
    faces.dirty_sem.value().set_expression(faces.dirty_sem + dba::sql_number(1));
    faces.updateWhere(faces.imageid == id);
    Data::Lib::Persons persons(d);
    Data::Lib::Faces of_image(d);
    persons.dirty_sem.value().set_expression(persons.dirty_sem + dba::sql_number(1));
    // Persons are chosen with IN, so someone with two faces in the photo goes up by one, while
    // both face rows go up by one each.
    persons.updateWhere(
        persons.personid.in(dba::subquery(dba::select(of_image.personid), of_image.imageid == id)));
}

// Works out what happened by comparing the disk with the rows, so the caller need not say whether
// the file was added, changed or removed. Three cases follow: no usable file, an unknown path and
// a known path.
void Library::detail::process_file(bfs::path const& p) {
    if (stopping) return;
    bfs::path const f = p.has_root_path() ? p : bfs::path(base_path.string()) / p;
    // A directory or a restricted file counts as no file, so a row stored under that path is
    // removed below.
    bool const holds_file =
        bfs::exists(f) && bfs::is_regular_file(f) &&
        (p.has_root_path() || !fsmon::is_restricted_file(base_path, std::filesystem::path(p.string())));

    if (!holds_file) {
        std::string const s = p.string();
        if (!s.empty() && (begins_with(s, ".") || begins_with(s, library_internal::data_folder_name))) return;
        dba::unique_transaction t(db);
        ImagesFiles row(db);
        if (row.queryRow(p) == 1) {
            // Copied before the deletion because last_file_deleted needs the values once the row
            // is gone. The count is taken after it: a photo with two files still has one left and
            // keeps its record as it is.
            file_row const gone = file_row::of(row);
            row.deleteRow();
            if (library_internal::remaining_files(db, gone.imageid) == 0) last_file_deleted(t, gone);
        }
        t.commit();
        return;
    }

    Data::Lib::ImagesWithFiles known(db);
    if (known.queryWhere(known.file_path == p) != 1) {
        // A path the database does not know.
        if (!supported_extension(p)) return;
        // Hashed before the transaction opens, so that reading a large file does not keep the
        // database locked.
        fingerprint const fp = take_fingerprint(f, std::nullopt);
        if (!fp.valid) return;
        dba::unique_transaction t(db);
        Images image(db);
        if (image.queryWhere(image.file_hash == fp.hash) >= 1) {
            // A copy or a new name of a known photo.
            bool const was_present = image.present.get();
            ImageId const id = image.imageid.get();
            // A photo marked as not present comes back only if this file yields its dimensions.
            // Nothing has been written yet, so leaving here changes no row.
            if (!was_present && !image_dimensions(p)) return;
            ImagesFiles file(db);
            file.file_path.set(p);
            file.file_date.set(fp.t1);
            file.imageid.set(id);
            file.insert();
            // A separate object carries the new values; `image` keeps those read earlier, which
            // the detection test below still needs.
            Images update(db);
            update.add_date.set(library_internal::now());
            update.present.set(true);
            update.restore_flag_.set(Images::no_restore);
            take_pending_caption(update, p);
            update.updateRow(id);
            if (image.processed.is_null() || image.processed.get() < Images::detected)
                queue_for_detection(t, id);
            if (!was_present) mark_faces_dirty(t, image);
            add_image_to_album(t, p, id);
        } else {
            // The empty id says there is no earlier photo to inherit from.
            add_image(t, p, fp.t1, fp.hash, fp.size, ImageId());
        }
        t.commit();
        return;
    }

    // A known path.
    file_row const old_row = file_row::of(known);
    ImageId const old_id = old_row.imageid;
    boost::posix_time::ptime const t = modification_time(f);
    std::uint64_t const current_size = bfs::file_size(f);
    // A file the notifier saw written is read even when size and whole-second date match: a rewrite
    // within the second would otherwise keep the old hash for good.
    if (!force_fingerprint_ && !known.file_hash.is_null() && !known.file_size.is_null() &&
        !old_row.date.is_not_a_date_time() && known.file_size.get() == current_size && old_row.date == t)
        return; // unchanged: not read
    fingerprint const fp = take_fingerprint(f, t);
    if (!fp.valid) return;

    dba::unique_transaction tr(db);
    bool const changed = known.file_hash.is_null() || known.file_size.is_null() ||
                         known.file_hash.get() != fp.hash || known.file_size.get() != fp.size;
    // Same content with a new date, as after a touch. Storing the date lets the next unforced call
    // return without reading the file.
    if (!changed) {
        ImagesFiles file(db);
        file.file_date.set(t);
        file.updateRow(p);
        tr.commit();
        return;
    }

    Images target(db);
    if (target.queryWhere(target.file_hash == fp.hash) >= 1) {
        // The file now holds the content of another known photo.
        bool const was_present = target.present.get();
        ImageId const target_id = target.imageid.get();
        // Unlike the unknown-path case, this one must write before leaving: the row still ties the
        // path to the old photo, whose content is no longer there.
        if (!was_present && !image_dimensions(p)) {
            ImagesFiles(db).deleteRow(p);
            if (library_internal::remaining_files(db, old_id) == 0) last_file_deleted(tr, old_row);
            tr.commit();
            return;
        }
        ImagesFiles file(db);
        file.imageid.set(target_id);
        file.file_date.set(t);
        // Repointed before the count below. If this was the old photo's only file, the count is
        // now 0 and last_file_deleted runs for it.
        file.updateRow(p);
        if (library_internal::remaining_files(db, old_id) == 0) last_file_deleted(tr, old_row);
        Images update(db);
        update.add_date.set(library_internal::now());
        update.present.set(true);
        update.restore_flag_.set(Images::no_restore);
        take_pending_caption(update, p);
        update.updateRow(target_id);
        if (target.processed.is_null() || target.processed.get() < Images::detected)
            queue_for_detection(tr, target_id);
        if (!was_present) mark_faces_dirty(tr, target);
        copy_album_memberships(tr, old_id, target_id);
    } else if (known.file_hash.is_null()) {
        // The photo never had a fingerprint: it gets this one.
        library_internal::set_fingerprint(db, old_id, fp.hash, fp.size);
        Images update(db);
        take_pending_caption(update, p);
        // Without a pending caption the object has no value to write, so the update is skipped.
        if (update.caption.value().is_set()) update.updateRow(old_id);
        ImagesFiles file(db);
        file.file_date.set(t);
        file.updateRow(p);
    } else {
        // New content under a known path: a new photo that inherits from the old one.
        ImagesFiles(db).deleteRow(p);
        if (library_internal::remaining_files(db, old_id) == 0) last_file_deleted(tr, old_row);
        // Tested only after the old row is gone: a known path with an unsupported extension loses
        // its row and gains no new photo.
        if (supported_extension(p)) add_image(tr, p, t, fp.hash, fp.size, old_id);
    }
    // One commit covers the branches above, so the old photo's loss of the file and its new
    // assignment take effect together.
    tr.commit();
}

} // namespace Logic
