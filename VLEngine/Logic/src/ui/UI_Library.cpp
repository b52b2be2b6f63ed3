// Library-wide methods of the interface session: undoable deletion of albums, faces, persons and groups
// named by id; a list of interface calls replayed inside one transaction, so that all of it or none of
// it takes effect; and the merge that brings the persons of another library, with the photos in which
// they were named, their faces, face pictures and templates, into the open one as one undoable step.
// Also the library as a whole: which library folder the engine uses, the library's identity and
// description, and the current account's sharing and backup switches for it.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/IdTypeOps.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_FaceTemplates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/ApplicationBase.hpp"
#include "Logic/Library.hpp"
#include "Logic/Notifier.hpp"
#include "Logic/RegManager.hpp"
#include "acquisition/platform.hpp"
#include "applog/logger.hpp"
#include "comm/ssl.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace Logic {

using arguments::arg;
using arguments::string_arg;

using applog::log_level;
using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::ExternalPersons;
using Data::Lib::ExtractedFaces;
using Data::Lib::FaceId;
using Data::Lib::Faces;
using Data::Lib::FaceTemplates;
using Data::Lib::GroupId;
using Data::Lib::Groups;
using Data::Lib::ImageId;
using Data::Lib::Images;
using Data::Lib::PersonId;
using Data::Lib::Persons;

namespace {

// ----- deletion

// The ids of one deletion, by kind; the kind comes from the id itself, not from its key.
struct deletion_sets {
    std::set<AlbumId> albums;
    std::set<FaceId> faces;
    std::set<PersonId> persons;
    std::set<GroupId> groups;

    // The tests run in the order album, face, person, group, and the first type that accepts the
    // id takes it. An id that none of them accepts throws, which ends the whole deletion.
    void add(json::value const& id) {
        if (AlbumId::is_json(id))
            albums.insert(AlbumId(id));
        else if (FaceId::is_json(id))
            faces.insert(FaceId(id));
        else if (PersonId::is_json(id))
            persons.insert(PersonId(id));
        else if (GroupId::is_json(id))
            groups.insert(GroupId(id));
        else
            throw std::logic_error("invalid item id");
    }
};

// Gathers ids from five singular keys and their plurals, such as "FaceId" and "FaceIds". The key
// does not restrict the kind: a person id under "ItemId" or "AlbumIds" still lands in persons. An
// id given twice, say in "FaceId" and again in "FaceIds", is kept once, because the targets are
// sets.
deletion_sets deletion_ids(json::object const& args) {
    deletion_sets sets;
    for (std::string const key : {"ItemId", "AlbumId", "FaceId", "PersonId", "GroupId"}) {
        // A null value under the singular key is skipped, while any other value must be a valid id
        // or add() throws. A plural value that is not an array is passed over without an error.
        if (json::value const& one = arg(args, key.c_str()); !one.is_null()) sets.add(one);
        if (json::value const& many = arg(args, (key + "s").c_str()); many.is_type<json::array>())
            for (json::value const& id : many.get<json::array>())
                sets.add(id);
    }
    return sets;
}

// ----- merge

// A face of the source to copy; a NULL column stays absent and is written back as NULL.
struct face_rec {
    // This is the person's id in the source library. It has no meaning in the destination until
    // person_map translates it, just before the face is written.
    boost::optional<PersonId> person;
    boost::optional<int> tag_x, tag_y;
    boost::optional<int> bbox_x, bbox_y, bbox_w, bbox_h;
    boost::optional<float> bbox_rotate;
    boost::optional<float> left_eye_x, left_eye_y, right_eye_x, right_eye_y;
    boost::optional<int> face_width, face_height;
};

// Returns a copy of the column as an optional, so the value no longer depends on the query object,
// which moves on to the next row while the copy is still needed.
template <class C> boost::optional<typename C::value_type> merge_column(C const& c) {
    return static_cast<boost::optional<typename C::value_type> const&>(c);
}

// The path with its symbolic links followed, as far as it exists, for comparing library folders.
std::filesystem::path library_folder_form(std::filesystem::path const& p) {
    std::error_code ec;
    // The trailing separator is dropped below by taking the parent of a path without a filename:
    // "/a/b/" becomes "/a/b". A root folder stays as it is, since its parent path is itself.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    // When the file system cannot resolve the path, the comparison falls back to spelling alone:
    // "a/./b" still becomes "a/b", but links are not followed.
    if (ec) return p.lexically_normal();
    // "a/b/" and "a/b" are the same folder.
    if (!resolved.has_filename() && resolved.has_parent_path()) resolved = resolved.parent_path();
    return resolved;
}

// Which destination person a source person is, by its ids: the owner of its local id, else the one
// owner of all its ids that the destination has; nothing when there is none or more than one.
enum class person_match { none, one, several };

// The person is meaningful only when match is one; for none and several it keeps its default
// value, so callers must look at match first.
struct person_lookup {
    person_match match = person_match::none;
    PersonId person;
};

// Suppose the destination has ids A and B on person P, and C on person Q. External ids {A, B} give
// one with P, and {A, C} give several. A local id C gives Q at once, even if the external ids
// point to P. Either pointer may be null, which means that the source person has no such id.
person_lookup merge_match(std::map<std::string, PersonId> const& destination, std::string const* local_id,
                          std::set<std::string> const* external_ids) {
    person_lookup out;
    if (local_id)
        if (auto const it = destination.find(*local_id); it != destination.end()) {
            out.match = person_match::one;
            out.person = it->second;
            return out;
        }
    // Collects distinct owners rather than hits, so several ids that lead to the same person still
    // count as one match.
    std::set<PersonId> owners;
    if (external_ids)
        for (std::string const& id : *external_ids)
            if (auto const it = destination.find(id); it != destination.end()) owners.insert(it->second);
    if (owners.size() == 1) {
        out.match = person_match::one;
        out.person = *owners.begin();
    } else if (owners.size() > 1) {
        out.match = person_match::several;
    }
    return out;
}

} // namespace

// ----- deletion --------------------------------------------------------------------------------------------

json::value UI::deleteItems(json::object const& args) {
    // The ids are parsed before the library is opened for the deletion, so an invalid id throws
    // before any row has been touched.
    deletion_sets const sets = deletion_ids(args);
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);
    // The four deletions below share this record, so the reply describes one undo step however
    // many kinds of item were named.
    Data::undo_state::record r(undo_store());
    // Faces before their persons, so that a person's deletion does not decide about them first.
    if (!sets.faces.empty()) Faces(db).delete_faces(r, sets.faces);
    if (!sets.albums.empty()) Albums(db).delete_albums(r, sets.albums);
    if (!sets.persons.empty()) Persons(db).deletePersons(r, sets.persons);
    if (!sets.groups.empty()) Groups(db).delete_groups(r, sets.groups);
    // An exception from any of the deletions above leaves the method before this line, so the
    // commit and the reply are reached only when the four steps have succeeded.
    t.commit();
    return r.to_json();
}

// ----- "updateLibrary" -------------------------------------------------------------------------------------

json::value_puller UI::updateLibrary(json::object const& args) {
    json::array const& updates = arg(args, "updates").get<json::array>();
    // An empty list is answered here, before either database is used or any transaction is
    // started.
    if (updates.empty()) return json::value_puller(json::array());

    // The handle is declared before its transaction and is therefore released after it. Both stay
    // alive until the method returns, so the user database's shared transaction spans the whole
    // replay.
    boost::shared_ptr<Data::UserDB> const user = Data::UserDB::get();
    dba::shared_transaction user_transaction(*user);
    dba::db_sqlite const db = library_db();
    dba::unique_transaction t(db);

    json::array_puller reply;
    // The calls run in list order inside the one library transaction, so a later call can build on
    // what an earlier one wrote. The replies are appended in the same order, so a reply's position
    // tells which update it belongs to.
    for (json::value const& update : updates) {
        json::object const& u = update.get<json::object>();
        json::string const method = arg(u, "method").get<json::string>();
        json::object const& call_args = arg(u, "args").get<json::object>();
        // Looked up as a call from the connection is: unknown names and the local-only rule apply.
        reply.push_back(dispatch_call(method, call_args, comm::state::status_function()));
    }
    reply.push_back(boost::none);

    // The single commit for the list. An exception from any call leaves the loop and skips it, so
    // the earlier calls of the list are not committed either.
    t.commit();
    return json::value_puller(std::move(reply));
}

// ----- "mergeLibrary" --------------------------------------------------------------------------------------

json::value UI::mergeLibrary(json::object const& args) {
    std::filesystem::path const base_path(string_arg(args, "BasePath"));
    dba::db_sqlite const db = library_db();
    // The open library would wait on its own transaction, or copy its rows onto themselves.
    if (library_folder_form(base_path) == library_folder_form(Data::LibDB::folder_of(db)))
        throw std::invalid_argument("cannot merge a library into itself");

    dba::unique_transaction t(db);
    // One record serves the whole merge: the created persons are entered one by one, and the new
    // photos together at the end.
    Data::undo_state::record r(undo_store());
    APPLOG(log_level::info) << "mergeLibrary: opening " << base_path.string();
    {
        // The handle, the connection and the transaction are declared in this order because they
        // are destroyed in reverse: the transaction ends first, then the connection goes, then the
        // handle. The tables and queries on the source are declared later still, so they are gone
        // before any of these.
        boost::shared_ptr<Data::LibDB> const source_lib = Data::LibDB::open(base_path, true);
        dba::db_sqlite const src(*source_lib);
        dba::shared_transaction source_transaction(src);

        // External ids of both sides.
        std::map<PersonId, std::set<std::string>> source_external;
        // Holds one local id for a source person; if several rows are flagged, the last one read
        // stays.
        std::map<PersonId, std::string> source_local;
        {
            ExternalPersons e(src);
            unsigned const rows = dba::query(dba::select(e.externalid, e.personid, e.local_flag));
            for (e.set_row(0); e.current_row() < rows; ++e) {
                // The local id is put in this set as well, so a person created below also receives
                // it as an external id. A NULL flag in the next line counts as not local.
                source_external[e.personid.get()].insert(e.externalid.get());
                if (e.local_flag.get_value_or(false)) source_local[e.personid.get()] = e.externalid.get();
            }
        }
        // Read once, before any person is created, and not extended afterwards. Source persons are
        // thus matched against the destination as it was before the merge, not against persons
        // that this merge has just added.
        std::map<std::string, PersonId> destination_external;
        {
            ExternalPersons e(db);
            destination_external = dba::query_map(e.externalid, e.personid);
        }

        // Persons: those the destination knows by their ids are not created.
        std::map<PersonId, PersonId> person_map;
        {
            Persons p(src);
            unsigned const rows = dba::query(dba::select(p.personid, p.first_name, p.last_name));
            for (p.set_row(0); p.current_row() < rows; ++p) {
                PersonId const source_person = p.personid.get();
                auto const local = source_local.find(source_person);
                auto const external = source_external.find(source_person);
                person_lookup const found =
                    merge_match(destination_external, local == source_local.end() ? nullptr : &local->second,
                                external == source_external.end() ? nullptr : &external->second);
                // Several source persons may map to the same destination person: if one carries id
                // A, another id B, and the destination has both on P, then the faces of both go to
                // P.
                switch (found.match) {
                case person_match::one:
                    person_map.emplace(source_person, found.person);
                    continue;
                case person_match::several:
                    // With conflicting owners the code does not choose: no person is created and
                    // no mapping is stored. Faces of this source person are still copied, but
                    // without a person.
                    continue;
                case person_match::none:
                    break;
                }
                Persons w(db);
                w.thumb_auto.set(false);
                // A name that is NULL in the source stays NULL instead of turning into an empty
                // string.
                w.first_name.set(merge_column(p.first_name));
                w.last_name.set(merge_column(p.last_name));
                // This branch makes no insert() call of its own, and the new person's id is read
                // right after this call, so the two lines must keep their order.
                w.add_local_external_id();
                PersonId const created = w.personid.get();
                // Undoing a creation means deleting, so the new person is entered for deletion.
                // Persons matched to existing ones are not entered, and undoing the merge must
                // leave them in place.
                Persons(db).record_delete_person(r, created);
                // Stored before the check for external ids, so that a person without any is still
                // mapped and keeps the faces.
                person_map.emplace(source_person, created);
                if (external == source_external.end()) continue;
                for (std::string const& id : external->second) {
                    ExternalPersons e(db);
                    e.personid.set(created);
                    e.externalid.set(id);
                    // A result of 0 means that the row was not added. That is logged and the merge
                    // goes on: the person stays, only without this id.
                    if (e.insertOrIgnore() == 0)
                        APPLOG(log_level::warning) << "mergeLibrary: failed to insert external id: " << id;
                }
            }
        }

        // The faces of every photo that names a person, by photo and face.
        std::map<ImageId, std::map<FaceId, face_rec>> face_recs;
        Faces named(src);
        // Selects the photos with at least one named face. Both the face query and the image query
        // use it, so they cover the same photos. A photo with one named and two unnamed faces
        // brings three records, while a photo whose faces are all unnamed is not read.
        dba::sql_query const named_images =
            dba::subquery(dba::select(named.imageid), named.personid.isNotNull());
        {
            Faces f(src);
            unsigned const rows = dba::query(dba::select_set(f), f.imageid.in(named_images));
            for (f.set_row(0); f.current_row() < rows; ++f) {
                // The record is created on first access. The outer key is the source photo, so the
                // image loop below can fetch the faces of one photo with a single lookup.
                face_rec& rec = face_recs[f.imageid.get()][f.faceid.get()];
                rec.person = merge_column(f.personid);
                rec.tag_x = merge_column(f.tag_x);
                rec.tag_y = merge_column(f.tag_y);
                rec.bbox_x = merge_column(f.bbox_x);
                rec.bbox_y = merge_column(f.bbox_y);
                rec.bbox_w = merge_column(f.bbox_w);
                rec.bbox_h = merge_column(f.bbox_h);
                rec.bbox_rotate = merge_column(f.bbox_rotate);
                rec.left_eye_x = merge_column(f.left_eye_x);
                rec.left_eye_y = merge_column(f.left_eye_y);
                rec.right_eye_x = merge_column(f.right_eye_x);
                rec.right_eye_y = merge_column(f.right_eye_y);
                rec.face_width = merge_column(f.face_width);
                rec.face_height = merge_column(f.face_height);
            }
        }

        std::set<std::string> hashes;
        {
            Images i(db);
            hashes = dba::query_set(i.file_hash);
        }
        // Taken once, so that the photos of one merge share the same add date.
        boost::posix_time::ptime const now = boost::posix_time::second_clock::universal_time();

        std::set<ImageId> new_images;
        Images si(src);
        unsigned const image_rows =
            dba::query(dba::select(si.imageid, si.file_size, si.file_hash, si.image_width, si.image_height,
                                   si.image_date, si.image_date_precision, si.image_date_orig, si.processed,
                                   si.manipulations),
                       si.imageid.in(named_images));
        for (si.set_row(0); si.current_row() < image_rows; ++si) {
            // The file hash decides whether the destination already has the photo. If it does, the
            // whole photo is skipped, including its faces: the existing photo's faces and names
            // are not changed by the merge.
            if (hashes.count(si.file_hash.get())) continue;
            Images w(db);
            w.file_size.set(si.file_size.get());
            w.file_hash.set(si.file_hash.get());
            w.image_width.set(si.image_width.get());
            w.image_height.set(si.image_height.get());
            w.image_date.set(si.image_date.get());
            w.image_date_precision.set(si.image_date_precision.get());
            // The columns copied through merge_column may be NULL in the source and stay so; those
            // read with get() are taken as present.
            w.image_date_orig.set(merge_column(si.image_date_orig));
            w.processed.set(si.processed.get());
            w.manipulations.set(merge_column(si.manipulations));
            w.add_date.set(now);
            // The insert fills in the id that the destination assigns. Source image ids are used
            // just for lookups in face_recs and are not written, since the same number may belong
            // to another photo here.
            w.insert(&w.imageid);
            ImageId const image = w.imageid.get();
            new_images.insert(image);

            auto const recs = face_recs.find(si.imageid.get());
            if (recs == face_recs.end()) continue;
            // The pictures and templates are read for one photo at a time, which keeps the binary
            // data in memory limited to that photo's faces. Both maps are keyed by the source face
            // id.
            std::set<FaceId> source_faces;
            for (auto const& entry : recs->second)
                source_faces.insert(entry.first);
            ExtractedFaces sx(src);
            std::map<FaceId, stdx::binary> const pictures =
                dba::query_map(sx.faceid, sx.extracted_face, sx.faceid.in(source_faces));
            FaceTemplates st(src);
            std::map<FaceId, stdx::binary> const templates =
                dba::query_map(st.faceid, st.vmk_template, st.faceid.in(source_faces));

            for (auto const& [source_face, rec] : recs->second) {
                Faces fw(db);
                fw.imageid.set(image);
                // The person stays unset in two cases: the source face had none, or its person was
                // left out of person_map because the ids pointed to several owners.
                if (rec.person)
                    if (auto const it = person_map.find(*rec.person); it != person_map.end())
                        fw.personid.set(it->second);
                fw.tag_x.set(rec.tag_x);
                fw.tag_y.set(rec.tag_y);
                fw.bbox_x.set(rec.bbox_x);
                fw.bbox_y.set(rec.bbox_y);
                fw.bbox_w.set(rec.bbox_w);
                fw.bbox_h.set(rec.bbox_h);
                fw.bbox_rotate.set(rec.bbox_rotate);
                // The presence of left_eye_x, not its value, later decides whether the face is
                // marked for recognition: an eye at 0.0 counts as present, and only a NULL column
                // does not.
                fw.left_eye_x.set(rec.left_eye_x);
                fw.left_eye_y.set(rec.left_eye_y);
                fw.right_eye_x.set(rec.right_eye_x);
                fw.right_eye_y.set(rec.right_eye_y);
                fw.face_width.set(rec.face_width);
                fw.face_height.set(rec.face_height);
                // Detected faces take part in recognition; a face without eyes is a tag drawn by hand.
                if (rec.left_eye_x) fw.dirty_sem.set(1u);
                // The face must be inserted before its picture and template, because both rows
                // refer to it by the id assigned here.
                fw.insert(&fw.faceid);
                FaceId const face = fw.faceid.get();
                // A face without a stored picture is normal and simply gets no row; the same holds
                // for the template below.
                if (auto const it = pictures.find(source_face); it != pictures.end()) {
                    ExtractedFaces xw(db);
                    xw.faceid.set(face);
                    xw.serial_number.set(0u);
                    xw.extracted_face.set(it->second);
                    xw.insert();
                }
                if (auto const it = templates.find(source_face); it != templates.end()) {
                    FaceTemplates tw(db);
                    tw.faceid.set(face);
                    tw.vmk_template.set(it->second);
                    tw.insert();
                }
            }
        }
        // Entered once, after the loop, when the set holds the destination ids of the photos this
        // merge inserted. Skipped photos are not in it, so undo does not remove them.
        Images(db).record_remove_images(r, new_images);
        // The source's transaction ends and its connection closes here, before the commit.
    }
    t.commit();
    return r.to_json();
}

// ----- the library in use ----------------------------------------------------------------------------------

namespace {

namespace lib_keys = Data::Lib::ConfigKeys;
namespace user_keys = Data::User::ConfigKeys;

// Returns an empty string when no account id is stored; callers test for that to mean "no
// account". The transaction on the user database ends before the return, so it is not held while
// the caller works on the library.
std::string current_account() {
    auto const db = Data::UserDB::get();
    dba::shared_transaction t(*db, dba::transaction_log::quiet);
    return Data::User::Config(*db)
        .getValue(user_keys::reg_user_account_id, json::value())
        .get_safe<json::string>(json::string())
        .str();
}

void tell_library_status_changed() {
    auto manager = RegManager::lock_instance();
    manager->library_status_changed();
}

// Brings a library folder into use: at once when none runs, else checked (or made) and configured for
// the next start. 0, 1, or null after a runtime error of the library's own checks.
json::value use_library(UI& session, json::object const& args, bool create) {
    char const* const method = create ? "createLibrary" : "openLibrary";
    try {
        std::filesystem::path const path(string_arg(args, "BasePath"));
        // An empty path means that no library is running. This decides between the two ways below:
        // opening at once, or storing the folder for the next start.
        std::filesystem::path const running = Library::currentLibraryPath();
        if (!running.empty()) {
            APPLOG(log_level::info) << method << ": switching to " << path.string();
            // The running library itself is not opened a second time: that connection would wait on the
            // running one's exclusive lock. It is configured for the next start like any other.
            bool const itself =
                !create && !path.empty() && library_folder_form(path) == library_folder_form(running);
            // With "/a/lib" running, openLibrary for "/a/lib/" counts as the same folder: the
            // check is left out and only the setting is written. A create request never counts as
            // the same folder and always goes through LibDB::create.
            if (!itself) {
                boost::shared_ptr<Data::LibDB> const other =
                    create ? Data::LibDB::create(path) : Data::LibDB::open(path, true);
                // The other library closes once its handle goes, before the configuration is written.
            }
            // Reached only after the other library could be opened or created. If that throws, the
            // stored path stays as it was and the reply is null.
            auto const user = Data::UserDB::get();
            dba::unique_transaction t(*user);
            Data::User::Config(*user).setValue(user_keys::library_basepath, json::value(path.string()));
            t.commit();
            // 1 tells the caller that the folder takes effect at the next start; until then the
            // running library stays in use.
            return json::value(1);
        }
        APPLOG(log_level::info) << method << (create ? ": create " : ": open ") << path.string();
        {
            auto const detection = ApplicationBase::get_face_detection();
            // The holder keeps a read transaction on the new library; it goes at once.
            boost::shared_ptr<void> holder =
                create ? Library::createLibrary(path, detection) : Library::openLibrary(path, detection);
        }
        // Runs after the holder's block has closed, so the read transaction on the new library is
        // no longer held when the counters are sent.
        Notifier::send_all_counters(session.shared_from_this());
        tell_library_status_changed();
        return json::value(0);
    } catch (std::runtime_error const& e) {
        // Only runtime errors become a null reply, which includes file system errors. Logic
        // errors, such as an invalid argument, pass through to the caller.
        APPLOG(log_level::warning) << method << ": " << e.what();
        return json::value();
    }
}

} // namespace

json::value UI::suggestLibrary(json::object const&) {
    return json::value(platform::pictures_folder().string());
}

// Lists at most one library, the running one. If none runs, it first tries to open the configured
// one, so this query can itself bring a library into use.
json::value UI::getLibraries(json::object const&) {
    std::filesystem::path folder = Library::currentLibraryPath();
    if (folder.empty()) {
        APPLOG(log_level::info) << "getLibraries: attempting to open previously open library";
        {
            boost::shared_ptr<void> holder =
                Library::openConfiguredLibrary(ApplicationBase::get_face_detection());
        }
        // Read again, because the attempt may have opened nothing; the path is then still empty
        // and the reply is an empty array.
        folder = Library::currentLibraryPath();
        tell_library_status_changed();
    }
    json::array reply;
    if (!folder.empty()) {
        json::object entry;
        entry[json::string("Handle")] = json::value(0);
        entry[json::string("BasePath")] = json::value(folder.string());
        reply.push_back(json::value(std::move(entry)));
        Notifier::send_all_counters(shared_from_this());
    }
    return json::value(std::move(reply));
}

json::value UI::openLibrary(json::object const& args) {
    return use_library(*this, args, false);
}

json::value UI::createLibrary(json::object const& args) {
    return use_library(*this, args, true);
}

namespace {

// The switches of the state reply: the account's stored booleans, false without an account.
void add_state(json::object& reply, Data::Lib::Config& config, std::string const& account) {
    auto value = [&](std::string const& key) { return config.getValue(key, json::value()); };
    auto account_flag = [&](std::string const& suffix) {
        // Without an account there is no key to look under, so the answer is false without a read.
        // With an account, a switch that was never stored also reads as false.
        if (account.empty()) return false;
        return config.getAccountValue(account, suffix, json::value()).get_safe<bool>(false);
    };
    reply[json::string("sharing_enable")] = json::value(account_flag(lib_keys::sharing_enable_suffix));
    reply[json::string("backup_enable")] = json::value(account_flag(lib_keys::backup_enable_suffix));
    // The backup id and date are read for the library as a whole, not per account, and are null
    // while nothing is stored.
    reply[json::string("backup_id")] = value(lib_keys::backup_last_id);
    reply[json::string("backup_date")] = value(lib_keys::backup_last_date_local);
}

} // namespace

json::value UI::libraryGetState(json::object const&) {
    // The account is fetched first, so the user database's transaction is already over when the
    // library's begins.
    std::string const account = current_account();
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    Data::Lib::Config config(db);
    json::object reply;
    reply[json::string("guid")] = config.getValue(lib_keys::db_guid, json::value());
    reply[json::string("description")] = config.getValue(lib_keys::db_description, json::value());
    add_state(reply, config, account);
    return json::value(std::move(reply));
}

json::value UI::librarySetState(json::object const& args) {
    std::string const account = current_account();
    dba::db_sqlite const db = library_db();
    // Both flags are declared outside the block because they are acted on after the transaction in
    // it has ended.
    bool sharing_changed = false;
    bool backup_changed = false;
    json::object reply;
    {
        dba::unique_transaction t(db);
        Data::Lib::Config config(db);
        json::value guid = config.getValue(lib_keys::db_guid, json::value());
        // The library gets its guid on the first call that finds none, made from 18 random bytes
        // in text form. Later calls find it stored and return it unchanged.
        if (guid.is_null()) {
            guid = json::value(json::value(comm::ssl::random_bytes(18)).to_string());
            config.setValue(lib_keys::db_guid, guid);
        }
        reply[json::string("guid")] = guid;
        // Tests whether the key is given, not whether its value is null: an explicit null is
        // written, whereas a missing key leaves the stored description alone.
        if (arguments::has_arg(args, "description"))
            config.setValue(lib_keys::db_description, arg(args, "description"));
        reply[json::string("description")] = config.getValue(lib_keys::db_description, json::value());
        // Without an account the two switches in the arguments are ignored, and the reply reports
        // them as false.
        if (!account.empty()) {
            // Writes a switch only if the request really changes it. A missing or null argument
            // leaves it alone. A request for false when nothing is stored also writes nothing,
            // since absent reads as false, and so sets off no notice below.
            auto follow = [&](char const* key, std::string const& suffix, bool& changed) {
                json::value const& wanted = arg(args, key);
                if (wanted.is_null()) return;
                bool const value = wanted.get<bool>();
                if (value == config.getAccountValue(account, suffix, json::value()).get_safe<bool>(false))
                    return;
                config.setAccountValue(account, suffix, json::value(value));
                changed = true;
            };
            follow("sharing_enable", lib_keys::sharing_enable_suffix, sharing_changed);
            follow("backup_enable", lib_keys::backup_enable_suffix, backup_changed);
        }
        // Comes after the writes and inside the same transaction, so the reply carries the new
        // switch values.
        add_state(reply, config, account);
        t.commit();
    }
    // The notices wait until the commit has succeeded and the transaction is closed. An exception
    // before that skips them, so nobody is told of a change that was not stored.
    if (sharing_changed) tell_library_status_changed();
    if (backup_changed) Library::backupConfigChanged();
    return json::value(std::move(reply));
}

} // namespace Logic
