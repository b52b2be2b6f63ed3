/*
 * Merges one library database into another inside a single transaction on the destination. The
 * main source tables are first read into maps keyed by source id, then rows are matched with
 * destination rows or inserted, and each pairing is recorded in an id map such as image_ids or
 * person_ids. Later steps translate their references through these maps, so the order counts:
 * photos bring in faces and the people on them, group memberships and marks need those people, and
 * album thumbnails need both albums and photos. Where both databases know the same photo or
 * person, the destination's data has priority and the source mostly fills gaps.
 */
#include "Data/LibMerge.hpp"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "Data/AlbumsTypes.hpp"
#include "Data/Keys.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesFragments.hpp"
#include "Data/Lib_NotPersons.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/state.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "dba/type_ops.hpp"
#include "sqlite/db.hpp"

namespace Data {

namespace {

// Both databases must carry the schema this engine writes, which every library opened here is brought to.
constexpr int MERGE_VERSION = LibDB::version;

// Tests for null before get, so a nullable column becomes an empty optional instead of being read
// without a value.
template <class T> std::optional<T> optional_of(dba::column<T> const& c) {
    if (c.is_null()) return std::nullopt;
    return c.get();
}

// The nullable columns are set from boost::optional while the records hold std::optional; an empty
// value is passed on as none, which writes a null.
template <class T> boost::optional<T> boost_of(std::optional<T> const& v) {
    if (!v) return boost::none;
    return *v;
}

// Holds the state of one merge. The id maps and flag_updates fill up as the steps run and most are
// never cleared, so an object serves for a single call of run.
class lib_merge {
  public:
    using point = std::array<int, 2>;
    using point_f = std::array<float, 2>;
    using rectangle = std::array<int, 4>;

    // The fragment's number is not stored: its place in image_record::fragments stands for it, and
    // copy_fragments counts again from 0. Source numbers 0, 2, 3 would arrive as 0, 1, 2.
    struct fragment_record {
        unsigned long frag_size;
        std::string frag_hash;
        std::string enc_hash;
    };

    // Coordinates that belong together share one optional, so a half-filled pair in the source
    // counts as absent.
    struct face_record {
        Lib::FaceId faceid;
        // A source id; copy_faces translates it through map_person before it is written.
        std::optional<Lib::PersonId> personid;
        std::optional<point> tag;
        std::optional<rectangle> bbox;
        std::optional<point_f> left_eye;
        std::optional<point_f> right_eye;
        std::optional<point> face_size;
    };

    struct image_record {
        // A source id, possibly of a photo that source_images does not hold.
        std::optional<Lib::ImageId> parentid;
        unsigned long file_size = 0;
        std::string file_hash;
        int width = 0;
        int height = 0;
        boost::posix_time::ptime image_date;
        unsigned image_date_precision = 0;
        std::optional<boost::posix_time::ptime> image_date_orig;
        std::optional<std::string> caption;
        bool present = false;
        Lib::Images::processed_flag processed = Lib::Images::unprocessed;
        bool hidden = false;
        std::optional<json::array> manipulations;
        boost::posix_time::ptime add_date;
        std::optional<Lib::Images::backup_flag> backup_flag;
        // Set for every record that read_source_images builds: photos without files share one
        // empty array, so copy_fragments can dereference it unchecked.
        boost::shared_ptr<json::array const> files;
        std::vector<fragment_record> fragments;
        // True when at least one face names a person or has a serial number above 0, as
        // face_summary decides.
        bool has_kept_faces = false;
        unsigned face_count = 0;
    };

    // What the destination knew about a photo before the merge changed anything. merge_image
    // weighs the source record against it and does not update it.
    struct dest_status_record {
        Lib::ImageId imageid;
        bool present = false;
        bool backed_up = false;
        bool has_date_orig = false;
        bool has_caption = false;
        bool has_kept_faces = false;
        unsigned face_count = 0;
        // The photo's faces when none is kept: those a merge may replace.
        std::vector<Lib::FaceId> faces;
    };

    // A source person for whom no destination person was found, kept until map_person is first
    // asked for them.
    struct person_record {
        std::optional<std::string> first_name;
        std::optional<std::string> last_name;
        // A source face id, filled in just for a thumbnail that was not selected automatically. It
        // is usable only if that face gets copied.
        std::optional<Lib::FaceId> thumbid;
        // The external id the new person is created with: the source's own local id, or a fresh
        // one when the source has none.
        std::string local_id;
    };

    struct group_record {
        std::optional<std::string> name;
    };

    // The parent, like the thumbnail photo, is a source id and must pass through an id map before
    // it is written.
    struct album_record {
        std::optional<Lib::AlbumId> parent;
        std::string album_type;
        std::string album_name;
        std::optional<Lib::ImageId> thumbid;
    };

    // The destination comes first in the arguments though src_db is the first member; swapping the
    // two would merge in the wrong direction. The schema check comes before any table is read.
    lib_merge(dba::db_sqlite const& dest, dba::db_sqlite const& src)
        : src_db(src), dest_db(dest), albums(dest), images(dest), fragments(dest), faces(dest), persons(dest),
          external_persons(dest), groups(dest) {
        APPLOG_ASSERT(src_db.get_user_version() == MERGE_VERSION &&
                      dest_db.get_user_version() == MERGE_VERSION);
    }

    void run(std::function<void(json::value const&)> const& report);

  private:
    // Step 0.
    void read_source_albums();
    void read_source_persons();
    void read_source_groups();
    void read_source_faces();
    void read_source_images();
    // Step 1.
    void read_dest_images();
    void merge_images();
    Lib::ImageId merge_image(Lib::ImageId const& source, image_record const& record);
    std::optional<Lib::ImageId> map_image(Lib::ImageId const& source);
    void copy_fragments(Lib::ImageId const& dest, image_record const& record);
    void copy_faces(Lib::ImageId const& dest, Lib::ImageId const& source);
    // Steps 2 to 5.
    std::optional<Lib::PersonId> map_person(Lib::PersonId const& source);
    std::optional<Lib::GroupId> map_group(Lib::GroupId const& source);
    void merge_person_groups();
    void set_person_thumbnails();
    void merge_external_ids();
    void merge_not_persons();
    // Steps 6 and 7.
    std::optional<Lib::AlbumId> map_album(Lib::AlbumId const& source);
    void merge_album_images();
    void set_album_thumbnails();

    // A new destination row for the photo, with its fragments and faces; its source parent, when it has
    // one, is left to the caller.
    Lib::ImageId insert_image(Lib::ImageId const& source, image_record const& record);
    // The kept-face set and face counts of a faces table.
    // With `faces`, also the face ids of each photo.
    static void face_summary(dba::db_sqlite const& db, std::set<Lib::ImageId>& kept,
                             std::map<Lib::ImageId, unsigned>& counts,
                             std::map<Lib::ImageId, std::vector<Lib::FaceId>>* faces = nullptr);

    // Queried but never written; the transaction that run opens is on dest_db.
    dba::db_sqlite src_db;
    dba::db_sqlite dest_db;
    Lib::Albums albums;
    Lib::Images images;
    Lib::ImagesFragments fragments;
    Lib::Faces faces;
    Lib::Persons persons;
    Lib::ExternalPersons external_persons;
    Lib::Groups groups;

    // Source album to the album created for it. Albums are not matched by name with those already
    // in the destination, so every entry is a new row.
    std::map<Lib::AlbumId, Lib::AlbumId> album_ids;
    std::map<Lib::AlbumId, album_record> source_albums;
    // Holds matched photos as well as inserted ones. A source photo without an entry was not
    // merged, and memberships and thumbnails that refer to it are dropped.
    std::map<Lib::ImageId, Lib::ImageId> image_ids;
    std::map<Lib::ImageId, image_record> source_images;
    // Keyed by file hash, the one thing by which a photo is recognised in both databases.
    std::map<std::string, dest_status_record> dest_images;
    // Has entries for copied faces only. When a matched photo keeps its destination faces, its
    // source faces stay unmapped, and marks or thumbnails that refer to them are passed over.
    std::map<Lib::FaceId, Lib::FaceId> face_ids;
    std::map<Lib::ImageId, std::vector<face_record>> source_faces;
    // Starts with the people matched by external id in read_source_persons and grows as map_person
    // creates others.
    std::map<Lib::PersonId, Lib::PersonId> person_ids;
    std::map<Lib::PersonId, person_record> source_persons;
    std::map<Lib::GroupId, Lib::GroupId> group_ids;
    std::map<Lib::GroupId, group_record> source_groups;
    // Destination faces of matched photos that the source's faces replace.
    std::set<Lib::FaceId> replaced_faces;

    // The flags a matched photo takes: a restore request, and face detection again.
    struct flag_change {
        bool restore = false;
        bool pending = false;
        // The ordering is what lets flag_change be the key of flag_updates.
        auto operator<=>(flag_change const&) const = default;
    };
    // Fills in columns of the shared images handle and writes nothing: the caller must follow with
    // an update. A false flag leaves its column out, so an earlier request in the row stays.
    void set_flags(flag_change const& flags) {
        if (flags.restore) images.restore_flag_.set(Lib::Images::restore_requested);
        if (flags.pending) images.processed.set(Lib::Images::pending);
    }
    // Matched photos whose only change is their flags, by change: one UPDATE each at the end of the
    // step instead of one per photo. Nothing in the step reads these flags back.
    std::map<flag_change, std::set<Lib::ImageId>> flag_updates;
};

char const* const warning_prefix = "lib_merge: ";

// The merge's transaction changes more pages of the destination than its usual page cache holds; each
// spill of changed pages costs a journal sync and a rewrite of pages that change again. For the merge
// the connection's write handle gets a larger cache, and its own setting back afterwards, however the
// merge ends.
class merge_page_cache {
  public:
    // 64 MiB, as SQLite takes a negative size: in KiB.
    static constexpr char const* merge_size = "-65536";

    // Reads the present cache size and then raises it, in a short transaction of its own that is
    // over before the merge opens its long one.
    explicit merge_page_cache(dba::db_sqlite const& db) : db_(db) {
        dba::unique_transaction t(db_);
        sqlite::stmt s = t.read_handle().prepare("PRAGMA cache_size;");
        if (sqlite::step(s)) saved_ = std::to_string(sqlite::column_int64(s, 0));
        s = sqlite::stmt();
        // An empty saved_ means the size could not be read. The cache is then left alone, and the
        // destructor has nothing to put back.
        if (saved_.empty()) return;
        t.read_handle().exec(std::string("PRAGMA cache_size = ") + merge_size + ";");
        t.commit();
    }
    // Also runs while an exception from the merge is unwinding, when a second one leaving a
    // destructor would end the program. A failure here is therefore caught and logged.
    ~merge_page_cache() {
        if (saved_.empty()) return;
        try {
            dba::unique_transaction t(db_);
            t.read_handle().exec("PRAGMA cache_size = " + saved_ + ";");
            t.commit();
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning) << warning_prefix << "page cache not restored: " << e.what();
        }
    }
    // A copy would restore the setting a second time, perhaps while the merge is still running.
    merge_page_cache(merge_page_cache const&) = delete;
    merge_page_cache& operator=(merge_page_cache const&) = delete;

  private:
    dba::db_sqlite db_;
    std::string saved_;
};

// Carries out the steps in their required order. An exception from a step or from report leaves
// before the commit is reached.
void lib_merge::run(std::function<void(json::value const&)> const& report) {
    // Declared before the transaction and so destroyed after it: the old cache size comes back
    // once the merge's transaction has ended.
    merge_page_cache const cache(dest_db);
    dba::unique_transaction t(dest_db);
    json::object progress;
    progress[json::string(Keys::action)] = json::value(json::string("LibraryDatabaseMerge"));
    // The count of finished stages: 0 is reported before the first starts, 8 just before the
    // commit, and 9 only once the commit has returned.
    progress[json::string(Keys::total)] = json::value(9LL);
    // The same object is reused for every report, with two of its fields overwritten each time;
    // action and total stay.
    auto const step = [&](long long complete, char const* text) {
        progress[json::string(Keys::complete)] = json::value(complete);
        progress[json::string(Keys::step)] = json::value(json::string(text));
        report(json::value(progress));
    };
    step(0, "reading source tables");
    read_source_albums();
    // Also reads the destination's external ids, and must do so before the merge adds people of
    // its own.
    read_source_persons();
    read_source_groups();
    read_source_faces();
    read_source_images();
    step(1, "merging photos");
    // Must come before merge_images, so that dest_images describes the photos that were there
    // beforehand and none of the inserted ones.
    read_dest_images();
    merge_images();
    step(2, "merging groups");
    merge_person_groups();
    step(3, "setting person thumbnails");
    // Needs face_ids complete, since a chosen thumbnail is a face that merge_images may have
    // copied.
    set_person_thumbnails();
    step(4, "setting person ids");
    merge_external_ids();
    step(5, "setting not persons");
    merge_not_persons();
    step(6, "merging albums");
    merge_album_images();
    step(7, "setting album thumbnails");
    set_album_thumbnails();
    step(8, "commit changes");
    t.commit();
    step(9, "merge complete");
}

// ---------------------------------------------------------------------------------------------------
// Photos and faces.

void lib_merge::read_source_faces() {
    // Reading in face id order makes copy_faces insert a photo's faces in the same order as in the
    // source.
    Lib::Faces f(src_db);
    unsigned const n = f.queryWhere(dba::sql_boolean(true), dba::order(f.faceid));
    for (f.set_row(0); f.current_row() < n; ++f) {
        face_record r;
        r.faceid = f.faceid.get();
        r.personid = optional_of(f.personid);
        // Null coordinates are tested before get; a tag with just x or just y is dropped as a
        // whole. The groups below follow the same rule.
        if (!f.tag_x.is_null() && !f.tag_y.is_null()) r.tag = point{f.tag_x.get(), f.tag_y.get()};
        if (!f.bbox_x.is_null() && !f.bbox_y.is_null() && !f.bbox_w.is_null() && !f.bbox_h.is_null())
            r.bbox = rectangle{f.bbox_x.get(), f.bbox_y.get(), f.bbox_w.get(), f.bbox_h.get()};
        if (!f.left_eye_x.is_null() && !f.left_eye_y.is_null())
            r.left_eye = point_f{f.left_eye_x.get(), f.left_eye_y.get()};
        if (!f.right_eye_x.is_null() && !f.right_eye_y.is_null())
            r.right_eye = point_f{f.right_eye_x.get(), f.right_eye_y.get()};
        if (!f.face_width.is_null() && !f.face_height.is_null())
            r.face_size = point{f.face_width.get(), f.face_height.get()};
        source_faces[f.imageid.get()].push_back(std::move(r));
    }
}

// Walks the whole faces table once instead of querying per photo. A photo without faces gets no
// entry in any of the results, so callers read a missing count as 0.
void lib_merge::face_summary(dba::db_sqlite const& db, std::set<Lib::ImageId>& kept,
                             std::map<Lib::ImageId, unsigned>& counts,
                             std::map<Lib::ImageId, std::vector<Lib::FaceId>>* faces) {
    Lib::Faces f(db);
    unsigned const n = dba::query(dba::select(f.faceid, f.imageid, f.personid, f.serial_number));
    for (f.set_row(0); f.current_row() < n; ++f) {
        Lib::ImageId const image = f.imageid.get();
        ++counts[image];
        if (faces) (*faces)[image].push_back(f.faceid.get());
        // One such face is enough to mark the photo. With three faces of which one names a person,
        // the count is 3 and the photo is in kept.
        if (!f.personid.is_null() || f.serial_number.get() > 0) kept.insert(image);
    }
}

void lib_merge::read_source_images() {
    std::set<Lib::ImageId> kept;
    std::map<Lib::ImageId, unsigned> counts;
    face_summary(src_db, kept, counts);

    std::map<Lib::ImageId, json::array> files;
    {
        Lib::ImagesFiles f(src_db);
        // Ordered by path, so a photo's file list comes out in the same order on every run.
        unsigned const n =
            dba::query(dba::select(f.file_path, f.file_date, f.imageid), dba::order(f.file_path));
        for (f.set_row(0); f.current_row() < n; ++f) {
            json::object file;
            file["path"] = json::value(json::string(f.file_path.get().string()));
            // A file row without a date travels with a null date rather than failing the merge.
            file["date"] = f.file_date.is_null()
                               ? json::value()
                               : json::value(json::string(dba::detail::ptime_to_db(f.file_date.get())));
            files[f.imageid.get()].push_back(json::value(std::move(file)));
        }
    }
    std::map<Lib::ImageId, std::vector<fragment_record>> fragment_lists;
    {
        Lib::ImagesFragments f(src_db);
        unsigned const n = f.queryWhere(dba::sql_boolean(true), dba::order(f.imageid, f.frag_num));
        for (f.set_row(0); f.current_row() < n; ++f) {
            Lib::ImageId const image = f.imageid.get();
            // The list stored with the fragments is a fallback for photos without file rows. Once
            // a photo has a list, from either place, later fragments do not replace it.
            if (!f.restore_files.is_null() && !files.count(image)) files[image] = f.restore_files.get();
            fragment_lists[image].push_back({f.frag_size.get(), f.frag_hash.get(), f.enc_hash.get()});
        }
    }

    Lib::Images im(src_db);
    unsigned const n = im.queryWhere(dba::sql_boolean(true), dba::order(im.imageid));
    // One empty array shared by all photos without files, which saves an allocation for each.
    auto const no_files = boost::make_shared<json::array const>();
    for (im.set_row(0); im.current_row() < n; ++im) {
        // Without a hash a photo cannot be matched. It is left out of source_images altogether, so
        // as a parent it is reported as not found, and as an album member it is skipped.
        if (im.file_hash.is_null()) continue;
        Lib::ImageId const id = im.imageid.get();
        image_record r;
        r.parentid = optional_of(im.parentid);
        r.file_size = im.file_size.get();
        r.file_hash = im.file_hash.get();
        r.width = im.image_width.get();
        r.height = im.image_height.get();
        r.image_date = im.image_date.get();
        r.image_date_precision = im.image_date_precision.get();
        r.image_date_orig = optional_of(im.image_date_orig);
        r.caption = optional_of(im.caption);
        r.present = im.present.get();
        r.processed = im.processed.get();
        r.hidden = im.hidden.get();
        r.manipulations = optional_of(im.manipulations);
        r.add_date = im.add_date.get();
        r.backup_flag = optional_of(im.backup_flag_);
        auto const f = files.find(id);
        // Moving out of the map is fine because each photo id comes up once in this loop; the same
        // goes for the fragments below.
        r.files = f == files.end() ? no_files : boost::make_shared<json::array const>(std::move(f->second));
        auto const fr = fragment_lists.find(id);
        if (fr != fragment_lists.end()) r.fragments = std::move(fr->second);
        r.has_kept_faces = kept.count(id) != 0;
        auto const c = counts.find(id);
        r.face_count = c == counts.end() ? 0 : c->second;
        source_images.emplace(id, std::move(r));
    }
}

// Takes down the state of the destination's photos in one pass, so merge_image can decide by
// looking up a hash instead of querying per photo.
void lib_merge::read_dest_images() {
    std::set<Lib::ImageId> kept;
    std::map<Lib::ImageId, unsigned> counts;
    std::map<Lib::ImageId, std::vector<Lib::FaceId>> faces_of;
    face_summary(dest_db, kept, counts, &faces_of);
    Lib::Images im(dest_db);
    unsigned const n = dba::query(
        dba::select(im.imageid, im.file_hash, im.present, im.backup_flag_, im.image_date_orig, im.caption));
    for (im.set_row(0); im.current_row() < n; ++im) {
        dest_status_record s;
        s.imageid = im.imageid.get();
        s.present = im.present.get();
        // A null flag and 0 both mean not backed up.
        s.backed_up = !im.backup_flag_.is_null() && im.backup_flag_.get() != 0;
        s.has_date_orig = !im.image_date_orig.is_null();
        // An empty caption counts as none, so the source's caption may take its place.
        s.has_caption = !im.caption.is_null() && !im.caption.get().empty();
        s.has_kept_faces = kept.count(s.imageid) != 0;
        auto const c = counts.find(s.imageid);
        s.face_count = c == counts.end() ? 0 : c->second;
        // Faces are listed just for photos whose faces may be replaced. With a kept face the list
        // stays empty, and merge_image never replaces them either.
        if (!s.has_kept_faces)
            if (auto const f = faces_of.find(s.imageid); f != faces_of.end()) s.faces = std::move(f->second);
        dest_images.emplace(im.file_hash.get(), std::move(s));
    }
}

// Merges the chosen photos one by one, then writes what was gathered on the way in a few
// statements: group scheduling, flag updates, and the removal of replaced faces.
void lib_merge::merge_images() {
    {
        // The persons given faces are gathered and their groups queued once: nothing in this step
        // changes who belongs to a group, so the queued groups are those of one query per face.
        std::set<Lib::PersonId> given_faces;
        // Detaches the set if merge_image throws. The guard is declared after given_faces and so
        // is destroyed before it; the faces handle outlives both and would otherwise keep a
        // pointer to a dead set.
        struct stop_collecting {
            Lib::Faces& f;
            ~stop_collecting() { f.collect_persons_for_groups(nullptr); }
        } const stop{faces};
        faces.collect_persons_for_groups(&given_faces);
        // Photos whose file is neither present nor backed up are not merged for their own sake.
        // They can still come in as the parent of one that is.
        for (auto const& [id, record] : source_images)
            if (record.present || (record.backup_flag && *record.backup_flag != 0)) merge_image(id, record);
        // Detached here as well, so the set is final before it is used; the guard repeats this at
        // the end of the scope without effect.
        faces.collect_persons_for_groups(nullptr);
        Lib::Groups(dest_db).schedule_groups_of_persons(given_faces);
    }
    // At most three rounds, whatever the number of photos: restore alone, pending alone, or both.
    // A change with neither flag is never entered.
    for (auto const& [flags, ids] : flag_updates) {
        set_flags(flags);
        images.updateWhere(images.imageid.in(ids));
    }
    flag_updates.clear();
    // By now the copied faces are in the table beside the old ones. The set holds ids read before
    // the merge began, so the copies are not touched.
    if (!replaced_faces.empty()) {
        Lib::Faces w(dest_db);
        // The handle goes at once, so the replaced faces are purged for good once the merge has ended;
        // marked rows are skipped by every later statement, as they would be one photo at a time.
        w.deleteWhere(w.faceid.in(replaced_faces));
    }
}

// The caller must have made sure that the source photo is not in image_ids and its hash not in
// dest_images, or the photo would be stored twice.
Lib::ImageId lib_merge::insert_image(Lib::ImageId const& source, image_record const& record) {
    images.file_size.set(record.file_size);
    images.file_hash.set(record.file_hash);
    images.image_width.set(record.width);
    images.image_height.set(record.height);
    images.image_date.set(record.image_date);
    images.image_date_precision.set(record.image_date_precision);
    images.image_date_orig.set(boost_of(record.image_date_orig));
    images.caption.set(boost_of(record.caption));
    images.processed.set(record.processed);
    images.hidden.set(record.hidden);
    images.manipulations.set(boost_of(record.manipulations));
    images.add_date.set(record.add_date);
    images.backup_flag_.set(boost_of(record.backup_flag));
    // The source's present flag is not copied to the new row; a restore is requested in its place.
    if (record.present) images.restore_flag_.set(Lib::Images::restore_requested);
    // Passing the column makes the new row's id readable from it on the next line.
    images.insert(&images.imageid);
    Lib::ImageId const dest = images.imageid.get();
    // Recorded before any parent is looked at, so a chain that leads back to this photo meets a
    // known id and stops.
    image_ids.emplace(source, dest);
    copy_fragments(dest, record);
    copy_faces(dest, source);
    return dest;
}

// Parent chains come from outside data and may be arbitrarily long: they are followed in a loop. The
// rows are written in the order a walk up the chain meets them, and each parent link once its parent
// is known, deepest first.
Lib::ImageId lib_merge::merge_image(Lib::ImageId const& source, image_record const& record) {
    // The photo may have come in already as the parent of an earlier one.
    if (auto const known = image_ids.find(source); known != image_ids.end()) return known->second;

    auto const found = dest_images.find(record.file_hash);
    if (found == dest_images.end()) {
        Lib::ImageId const result = insert_image(source, record);
        std::vector<std::pair<Lib::ImageId, Lib::ImageId>> links; // new row, source parent
        Lib::ImageId row = result;
        image_record const* current = &record;
        // Climbs from the new photo towards its root. If A has parent B and B has parent C, all
        // new, this inserts a, b and c and notes the links (a, B) and (b, C); C has no parent, so
        // the loop ends.
        while (current->parentid) {
            Lib::ImageId const parent = *current->parentid;
            links.emplace_back(row, parent);
            // The lookup decides whether the climb goes on. When it stops, map_image goes at most
            // one level deeper, since a known, missing or hash-matched photo does not follow
            // parents of its own.
            auto const rec = source_images.find(parent);
            if (image_ids.count(parent) || rec == source_images.end() ||
                dest_images.count(rec->second.file_hash)) {
                // Known, missing, or matched by hash: no chain of its own is followed.
                map_image(parent);
                break;
            }
            // A parent is inserted without the present or backed-up test of merge_images, so the
            // child does not lose its link.
            row = insert_image(parent, rec->second);
            current = &rec->second;
        }
        // Runs backwards, so in the example b gets its parent c before a gets b.
        for (auto it = links.rbegin(); it != links.rend(); ++it) {
            auto const p = image_ids.find(it->second);
            // The parent is not in the source's list, or has no hash there. The photo stays in the
            // merge without a parent.
            if (p == image_ids.end()) {
                APPLOG(applog::log_level::warning) << warning_prefix << "source image parent not found";
                continue;
            }
            images.parentid.set(p->second);
            images.updateRow(it->first);
        }
        return result;
    }

    // From here on the photo exists in the destination. Its fields are filled where empty and
    // never overwritten with differing ones, and the source's parent link is not followed.
    dest_status_record const& s = found->second;
    Lib::ImageId const dest = s.imageid;
    image_ids.emplace(source, dest);
    bool changed = false;
    if (!s.has_caption && record.caption) {
        images.caption.set(*record.caption);
        changed = true;
    }
    // The three date columns travel together, so that the precision and the original date belong
    // to the date they are stored with.
    if (!s.has_date_orig && record.image_date_orig) {
        images.image_date.set(record.image_date);
        images.image_date_precision.set(record.image_date_precision);
        images.image_date_orig.set(*record.image_date_orig);
        changed = true;
    }
    // The destination lacks the file or its backup, so the source's fragments take over. The old
    // ones go first: numbering restarts at 0, and leftovers from a longer list would mix with the
    // new.
    if ((!s.present || !s.backed_up) && !record.fragments.empty()) {
        fragments.deleteWhere(fragments.imageid == dest);
        copy_fragments(dest, record);
    }
    flag_change flags;
    flags.restore = !s.present && record.present;
    // A kept face in the destination rules out replacement. Otherwise the source wins with a kept
    // face or with more faces: 3 against 2 replaces, 2 against 2 does not, and 1 with a person
    // against 2 does.
    bool const replace_faces =
        !s.has_kept_faces && (record.has_kept_faces || record.face_count > s.face_count);
    if (replace_faces) {
        // Marked together at the end of the step: one purge for all of them instead of one per photo.
        // The photo's faces are those read with the destination's photos: a photo matches one source
        // photo only (hashes are unique), and only its own merge changes its faces.
        replaced_faces.insert(s.faces.begin(), s.faces.end());
        copy_faces(dest, source);
        flags.pending = true;
    }
    // A row with changed fields needs its own UPDATE anyway, so its flags go along with it. A
    // change of flags alone waits in flag_updates for the shared one.
    if (changed) {
        set_flags(flags);
        images.updateRow(dest);
    } else if (flags.restore || flags.pending) {
        flag_updates[flags].insert(dest);
    }
    return dest;
}

// Gives no id when source_images lacks the photo; otherwise merge_image matches or inserts it.
std::optional<Lib::ImageId> lib_merge::map_image(Lib::ImageId const& source) {
    if (auto const known = image_ids.find(source); known != image_ids.end()) return known->second;
    auto const rec = source_images.find(source);
    if (rec == source_images.end()) return std::nullopt;
    return merge_image(source, rec->second);
}

// Writes the list under new consecutive numbers. For a photo that already has fragments the caller
// must delete them first.
void lib_merge::copy_fragments(Lib::ImageId const& dest, image_record const& record) {
    unsigned i = 0;
    for (fragment_record const& f : record.fragments) {
        fragments.imageid.set(dest);
        fragments.frag_num.set(i);
        fragments.frag_size.set(f.frag_size);
        fragments.frag_hash.set(f.frag_hash);
        fragments.enc_hash.set(f.enc_hash);
        // The file list belongs to the photo and not to a fragment, so it is stored once, with the
        // first. A photo without fragments has no row to carry it.
        if (i == 0 && !record.files->empty()) fragments.restore_files.set(*record.files);
        fragments.insert();
        ++i;
    }
}

// Columns are set just for the values a face has, so this counts on insert leaving nothing from
// the previous face in the handle.
void lib_merge::copy_faces(Lib::ImageId const& dest, Lib::ImageId const& source) {
    auto const list = source_faces.find(source);
    if (list == source_faces.end()) return;
    for (face_record const& r : list->second) {
        faces.imageid.set(dest);
        if (r.tag) {
            faces.tag_x.set((*r.tag)[0]);
            faces.tag_y.set((*r.tag)[1]);
        }
        if (r.bbox) {
            faces.bbox_x.set((*r.bbox)[0]);
            faces.bbox_y.set((*r.bbox)[1]);
            faces.bbox_w.set((*r.bbox)[2]);
            faces.bbox_h.set((*r.bbox)[3]);
        }
        if (r.left_eye) {
            faces.left_eye_x.set((*r.left_eye)[0]);
            faces.left_eye_y.set((*r.left_eye)[1]);
        }
        if (r.right_eye) {
            faces.right_eye_x.set((*r.right_eye)[0]);
            faces.right_eye_y.set((*r.right_eye)[1]);
        }
        if (r.face_size) {
            faces.face_width.set((*r.face_size)[0]);
            faces.face_height.set((*r.face_size)[1]);
        }
        // Where most new people come from: map_person creates them the first time a copied face
        // names them. If the person is missing from the source, the face is still copied, without
        // a name.
        if (r.personid) {
            if (auto const p = map_person(*r.personid))
                faces.personid.set(*p);
            else
                APPLOG(applog::log_level::warning) << warning_prefix << "source person not found";
        }
        faces.insert(&faces.faceid);
        // Lets set_person_thumbnails and merge_not_persons find the copy by its source id.
        face_ids.emplace(r.faceid, faces.faceid.get());
    }
}

// ---------------------------------------------------------------------------------------------------
// People, groups and marks.

void lib_merge::read_source_persons() {
    // Destination external id to the person who holds it; this is how people are recognised, names
    // are not compared.
    std::map<std::string, Lib::PersonId> dest_ids;
    {
        Lib::ExternalPersons e(dest_db);
        unsigned const n = dba::query(dba::select(e.externalid, e.personid));
        for (e.set_row(0); e.current_row() < n; ++e)
            dest_ids.emplace(e.externalid.get(), e.personid.get());
    }
    std::map<Lib::PersonId, std::set<std::string>> source_ids;
    std::map<Lib::PersonId, std::string> local_ids;
    {
        Lib::ExternalPersons e(src_db);
        unsigned const n = dba::query(dba::select(e.externalid, e.personid, e.local_flag));
        for (e.set_row(0); e.current_row() < n; ++e) {
            source_ids[e.personid.get()].insert(e.externalid.get());
            if (e.local_flag.get_value_or(false)) local_ids[e.personid.get()] = e.externalid.get();
        }
    }
    Lib::Persons p(src_db);
    unsigned const n = dba::query(dba::select(p.personid, p.first_name, p.last_name, p.thumbid, p.thumb_auto),
                                  dba::order(p.personid));
    for (p.set_row(0); p.current_row() < n; ++p) {
        Lib::PersonId const id = p.personid.get();
        // The local id is tried first and settles the match alone, whatever the person's other ids
        // point to.
        auto const local = local_ids.find(id);
        if (local != local_ids.end()) {
            if (auto const d = dest_ids.find(local->second); d != dest_ids.end()) {
                person_ids.emplace(id, d->second);
                continue;
            }
        }
        // Gathers the distinct destination people behind the person's ids. Two ids that both lead
        // to person 7 give {7}, a match; one leading to 7 and one to 9 give {7, 9}.
        std::set<Lib::PersonId> matches;
        if (auto const ids = source_ids.find(id); ids != source_ids.end())
            for (std::string const& e : ids->second)
                if (auto const d = dest_ids.find(e); d != dest_ids.end()) matches.insert(d->second);
        // No match or several leave the person unmatched: rather than pick one of two candidates,
        // a new person is prepared.
        if (matches.size() == 1) {
            person_ids.emplace(id, *matches.begin());
            continue;
        }
        person_record r;
        r.first_name = optional_of(p.first_name);
        r.last_name = optional_of(p.last_name);
        // An automatic thumbnail is not carried over; set_person_thumbnails has one selected again
        // from the destination's faces.
        if (!p.thumb_auto.get() && !p.thumbid.is_null()) r.thumbid = p.thumbid.get();
        // A source local id used here is not yet in the destination, or the person would have been
        // matched above.
        r.local_id = local != local_ids.end() ? local->second : Lib::PersonsBase::make_local_external_id();
        source_persons.emplace(id, std::move(r));
    }
}

void lib_merge::read_source_groups() {
    Lib::Groups g(src_db);
    unsigned const n = dba::query(dba::select(g.groupid, g.group_name), dba::order(g.groupid));
    // A group without a name is created without one rather than failing the merge.
    for (g.set_row(0); g.current_row() < n; ++g)
        source_groups.emplace(g.groupid.get(), group_record{optional_of(g.group_name)});
}

// Returns the matched person or, on the first request, creates one. A source person nobody asks
// for is never created.
std::optional<Lib::PersonId> lib_merge::map_person(Lib::PersonId const& source) {
    if (auto const known = person_ids.find(source); known != person_ids.end()) return known->second;
    auto const rec = source_persons.find(source);
    if (rec == source_persons.end()) return std::nullopt;
    persons.first_name.set(boost_of(rec->second.first_name));
    persons.last_name.set(boost_of(rec->second.last_name));
    persons.insert_with_external_id(rec->second.local_id);
    Lib::PersonId const dest = persons.personid.get();
    person_ids.emplace(source, dest);
    return dest;
}

// Groups are not compared with those in the destination: the first request creates a new one, and
// later requests return it.
std::optional<Lib::GroupId> lib_merge::map_group(Lib::GroupId const& source) {
    if (auto const known = group_ids.find(source); known != group_ids.end()) return known->second;
    auto const rec = source_groups.find(source);
    if (rec == source_groups.end()) return std::nullopt;
    groups.group_name.set(boost_of(rec->second.name));
    groups.insert(&groups.groupid);
    Lib::GroupId const dest = groups.groupid.get();
    group_ids.emplace(source, dest);
    return dest;
}

void lib_merge::merge_person_groups() {
    Lib::PersonsGroups s(src_db);
    unsigned const n = dba::query(dba::select(s.groupid, s.personid), dba::order(s.groupid, s.personid));
    std::vector<std::pair<Lib::GroupId, Lib::PersonId>> rows;
    for (s.set_row(0); s.current_row() < n; ++s)
        rows.emplace_back(s.groupid.get(), s.personid.get());
    Lib::PersonsGroups w(dest_db);
    for (auto const& [group, person] : rows) {
        // Looked up without creating anyone: at this step the map holds people matched by external
        // id or created for a copied face. Testing the person before the group also means that a
        // group without such members is not created.
        auto const p = person_ids.find(person);
        if (p == person_ids.end()) continue;
        auto const g = map_group(group);
        if (!g) {
            APPLOG(applog::log_level::warning) << warning_prefix << "source group not found";
            continue;
        }
        w.personid.set(p->second);
        w.groupid.set(*g);
        // Two source people can be matched to the same destination person. If both are in the
        // group, the second pair repeats the first and is ignored.
        w.insertOrIgnore();
    }
}

void lib_merge::set_person_thumbnails() {
    for (auto const& [source, dest] : person_ids) {
        // Matched people have no record in source_persons, so the source's chosen thumbnail is
        // applied just to people this merge created; the rest go to automatic selection.
        auto const rec = source_persons.find(source);
        if (rec != source_persons.end() && rec->second.thumbid) {
            if (auto const face = face_ids.find(*rec->second.thumbid); face != face_ids.end()) {
                persons.thumb_auto.set(false);
                persons.thumbid.set(face->second);
                // The condition looks at the row as stored, not at the values being set, so a
                // thumbnail already chosen by hand stays.
                persons.updateWhere(persons.personid == dest &&
                                    (persons.thumbid.isNull() || persons.thumb_auto));
                continue;
            }
        }
        persons.auto_select_thumbnail(dest);
    }
}

// Adds the source's remaining external ids to the mapped people, so that later lookups by these
// ids find them in the destination.
void lib_merge::merge_external_ids() {
    Lib::ExternalPersons s(src_db);
    unsigned const n =
        dba::query(dba::select(s.externalid, s.personid, s.local_flag), dba::order(s.externalid));
    std::vector<std::pair<std::string, Lib::PersonId>> rows;
    // Local ids are left out: read_source_persons has already used them for matching or for the
    // record of the new person.
    for (s.set_row(0); s.current_row() < n; ++s)
        if (!s.local_flag.get_value_or(false)) rows.emplace_back(s.externalid.get(), s.personid.get());
    for (auto const& [external, person] : rows) {
        // Creates the person if need be, so people with an external id come over even when none of
        // their faces was copied.
        auto const d = map_person(person);
        if (!d) continue;
        external_persons.personid.set(*d);
        external_persons.externalid.set(external);
        // No row was written because the id is in the destination already, for this person or
        // another; the existing entry stays.
        if (external_persons.insertOrIgnore() == 0)
            APPLOG(applog::log_level::warning) << warning_prefix << "conflict on external id " << external;
    }
}

// Carries over the marks that tie a face to a person it is not, after both ids have been
// translated.
void lib_merge::merge_not_persons() {
    Lib::NotPersons s(src_db);
    unsigned const n = dba::query(dba::select(s.faceid, s.personid), dba::order(s.faceid, s.personid));
    std::vector<std::pair<Lib::FaceId, Lib::PersonId>> rows;
    for (s.set_row(0); s.current_row() < n; ++s)
        rows.emplace_back(s.faceid.get(), s.personid.get());
    Lib::NotPersons w(dest_db);
    for (auto const& [face, person] : rows) {
        auto const f = face_ids.find(face);
        auto const p = person_ids.find(person);
        // A mark makes sense only with both ends. Faces that were not copied have no entry, so
        // their marks are left behind.
        if (f == face_ids.end() || p == person_ids.end()) continue;
        w.faceid.set(f->second);
        w.personid.set(p->second);
        w.insertOrIgnore();
    }
}

// ---------------------------------------------------------------------------------------------------
// Albums.

void lib_merge::read_source_albums() {
    Lib::Albums a(src_db);
    unsigned const n = dba::query(
        dba::select(a.albumid, a.album_parentid, a.album_type, a.album_name, a.thumbid, a.thumb_auto),
        dba::order(a.albumid));
    for (a.set_row(0); a.current_row() < n; ++a) {
        album_record r;
        r.parent = optional_of(a.album_parentid);
        r.album_type = a.album_type.get();
        r.album_name = a.album_name.get();
        // As with people, just a thumbnail that was not selected automatically is remembered.
        if (!a.thumb_auto.get() && !a.thumbid.is_null()) r.thumbid = a.thumbid.get();
        source_albums.emplace(a.albumid.get(), std::move(r));
    }
}

// Parent chains are followed in a loop, as for photos: each album row is written when the walk meets
// it, each parent link once the parent is known, deepest first. A loop in the source's links ends at the
// album created first. A parent that is known already goes into the new row at once, which leaves the
// same rows. Linking deepest first queues for the refresh the same albums as any other order (every
// new parent, and the chain's end with its ancestors), while each link's own queuing finds no
// ancestors above a parent that is not linked yet: a long chain costs no walk up per link.
std::optional<Lib::AlbumId> lib_merge::map_album(Lib::AlbumId const& source) {
    // Answers repeated requests: merge_album_images asks once per membership, while the album is
    // created once.
    if (auto const known = album_ids.find(source); known != album_ids.end()) return known->second;
    if (!source_albums.count(source)) return std::nullopt;
    // The first album the walk creates is the one asked for; those after it are its ancestors.
    std::optional<Lib::AlbumId> result;
    std::vector<std::pair<Lib::AlbumId, Lib::AlbumId>> links; // new row, source parent
    Lib::AlbumId current = source;
    while (true) {
        album_record const& r = source_albums.find(current)->second;
        albums.album_type.set(r.album_type);
        albums.album_name.set(r.album_name);
        // Looked up before the new row is recorded, so the parent can go straight into the insert
        // and the walk can end there.
        auto const known_parent = r.parent ? album_ids.find(*r.parent) : album_ids.end();
        if (known_parent != album_ids.end()) albums.album_parentid.set(known_parent->second);
        albums.insert(&albums.albumid);
        Lib::AlbumId const dest = albums.albumid.get();
        album_ids.emplace(current, dest);
        if (!result) result = dest;
        if (!r.parent || known_parent != album_ids.end()) break;
        links.emplace_back(dest, *r.parent);
        // The parent was unknown a moment ago, so it can be known now only if the album names
        // itself as its parent. Stopping here keeps it from being inserted a second time.
        if (album_ids.count(*r.parent) || !source_albums.count(*r.parent)) break;
        current = *r.parent;
    }
    // Goes from the requested album upwards: with A under B under C, a is put under b while b has
    // no parent yet, then b under c.
    for (auto const& [row, parent] : links) {
        auto const p = album_ids.find(parent);
        if (p == album_ids.end()) {
            APPLOG(applog::log_level::warning) << warning_prefix << "source album parent not found";
            continue;
        }
        albums.album_parentid.set(p->second);
        albums.updateRow(row);
    }
    return result;
}

// Handles one album type at a time, because the type decides whether a photo may be in several of
// its albums.
void lib_merge::merge_album_images() {
    for (Lib::AlbumsTypes::album_type const& type : Lib::AlbumsTypes{}) {
        bool const exclusive = !type.multi_membership;
        // Photos that already have their place in an album of this type; it stays empty for types
        // that allow several.
        std::set<Lib::ImageId> filed;
        if (exclusive) {
            Lib::AlbumsImages ai(dest_db);
            Lib::Albums a(dest_db);
            filed = dba::query_set(
                ai.imageid, ai.albumid.in(dba::subquery(dba::select(a.albumid), a.album_type == type.type)));
        }
        // In rows the ids are those of the source, in writes those of the destination.
        struct membership {
            Lib::AlbumId album;
            Lib::ImageId image;
            std::optional<long long> position;
        };
        std::vector<membership> rows;
        {
            Lib::AlbumsImages ai(src_db);
            Lib::Albums a(src_db);
            unsigned const n =
                dba::query(dba::select(ai.albumid, ai.imageid, ai.image_position),
                           ai.albumid.in(dba::subquery(dba::select(a.albumid), a.album_type == type.type)),
                           dba::order(ai.albumid, ai.imageid));
            for (ai.set_row(0); ai.current_row() < n; ++ai)
                rows.push_back({ai.albumid.get(), ai.imageid.get(), optional_of(ai.image_position)});
        }
        // The albums of the type are made first and the memberships written afterwards, so that the
        // album tree is built once for them rather than once per new album; the rows are the same.
        std::vector<membership> writes;
        // The rows come in source album order. For an exclusive type, a photo that is in source
        // albums 4 and 9 therefore goes into the copy of 4, and the row for 9 is skipped.
        for (membership const& m : rows) {
            auto const image = image_ids.find(m.image);
            if (image == image_ids.end()) continue;
            // Where the destination has filed the photo already, its choice stands.
            if (filed.count(image->second)) continue;
            // Reached just for a membership that will be written, so albums without merged photos
            // are not created unless they are ancestors of one.
            auto const album = map_album(m.album);
            if (!album) {
                APPLOG(applog::log_level::warning) << warning_prefix << "source album not found";
                continue;
            }
            writes.push_back({*album, image->second, m.position});
            if (exclusive) filed.insert(image->second);
        }
        // The albums given photos are queued once for the type, with their ancestors, as each insert
        // would queue them: their parent links are all written by now.
        std::set<Lib::AlbumId> filled;
        Lib::AlbumsImages w(dest_db);
        // While attached, the inserts note their albums in the set instead of queuing a refresh
        // one by one.
        w.collect_albums_for_refresh(&filled);
        for (membership const& m : writes) {
            w.imageid.set(m.image);
            w.albumid.set(m.album);
            w.image_position.set(boost_of(m.position));
            w.insertOrIgnore();
        }
        // Must precede schedule_refresh, so that the set is complete and no longer written to
        // while it is read.
        w.collect_albums_for_refresh(nullptr);
        albums.schedule_refresh(filled, false);
    }
}

void lib_merge::set_album_thumbnails() {
    // Every album this merge created, including ancestors that hold no photos themselves and so
    // may not have been queued with the memberships.
    std::set<Lib::AlbumId> merged;
    for (auto const& [source, dest] : album_ids) {
        merged.insert(dest);
        // The lookup cannot fail: map_album records an album only after finding it in
        // source_albums.
        album_record const& r = source_albums.find(source)->second;
        if (!r.thumbid) continue;
        auto const image = image_ids.find(*r.thumbid);
        // The chosen photo was not merged, so the album's thumbnail is left as it is.
        if (image == image_ids.end()) continue;
        albums.thumb_auto.set(false);
        albums.thumbid.set(image->second);
        // Changes the row only while its thumbnail is missing or automatic.
        albums.updateWhere(albums.albumid == dest && (albums.thumbid.isNull() || albums.thumb_auto));
    }
    albums.schedule_refresh(merged, false);
    // Comes last, after the remaining albums have been queued and the chosen thumbnails written,
    // and still inside the merge's transaction.
    albums.update_albums_now();
}

} // namespace

// The destination is the first argument and the one that is changed. Returns once the merge is
// committed; exceptions from the merge or from report pass through to the caller.
void merge_library_databases(dba::db_sqlite const& dest_db, dba::db_sqlite const& src_db,
                             std::function<void(json::value const&)> const& report) {
    lib_merge m(dest_db, src_db);
    m.run(report);
}

// The same merge, with progress sent as the status of the current call.
void merge_library_databases(dba::db_sqlite const& dest_db, dba::db_sqlite const& src_db) {
    merge_library_databases(dest_db, src_db,
                            [](json::value const& status) { comm::state::send_call_status(status); });
}

} // namespace Data
