/*
 * Does the work the recognition thread hands out: loading templates, clustering the faces of a
 * photo, scoring faces against persons and rebuilding persons. A work object reads its rows in the
 * constructor under the caller's transaction and does the template work in operator() from memory;
 * the three update works then write in finish under a new transaction. As rows can change in
 * between, finish reads them again and leaves alone those that did. The faces in m_images and the
 * persons in m_persons are shared by the works and outlive them.
 */
#include "FaceRecognitionWork.hpp"

#include "Data/Lib_FaceCandidates.hpp"
#include "Data/Lib_FaceClusters.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "vmk/errors.hpp"

#include <boost/thread/thread.hpp>

#include <sstream>

namespace Logic {

namespace {

using applog::log_level;
using recognition_internal = FaceRecognition::internal;
using Data::Lib::ClusterId;
using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

// More offers than this end the walk of a photo's neighbours.
constexpr unsigned most_offers = 999;

// Builds an SQL expression, so the database adds 1 to what each row holds at the time of the
// update: 0 becomes 1, 2 becomes 3, and NULL stays NULL.
dba::sql_number plus_one(dba::sql_number const& column) {
    return column + dba::sql_number(1);
}

// The photo time: the original date when known, else the image date.
template <class Row> boost::posix_time::ptime photo_time(Row const& row) {
    return row.image_date_orig.is_null() ? row.image_date.get() : row.image_date_orig.get();
}

// Fills the record's gallery with its one face; false, with a WARNING and the face noted, when the
// face library cannot read the template.
bool make_gallery(recognition_internal& m, recognition_internal::face_record& record, FaceId const& id,
                  stdx::binary const& bytes, vmk::context_type const& context) {
    vmk::face_ptr face;
    try {
        // An error here concerns this one template, so it is caught and the caller goes on with
        // the next face. Errors from the gallery calls below are not caught and end the run.
        face = vmk::unflatten_face(context, bytes);
    } catch (vmk::error const&) {
        APPLOG(log_level::warning) << "FaceRecognition: unreadable template for face " << id.value();
        m.m_unreadable.insert(id);
        return false;
    }
    vmk::gallery_ptr gallery = vmk::create_gallery(context);
    vmk::add_face(context, gallery, face.get(), recognition_internal::negated_low_32(id.value()),
                  recognition_internal::low_32(id.value()));
    // Set last, so a record that has a gallery has one with the face in it.
    record.gal = gallery;
    return true;
}

// The image record of `id`, made with its date entry when new.
recognition_internal::images_map::iterator
image_record_of(recognition_internal& m, ImageId const& id,
                std::map<ImageId, boost::posix_time::ptime> const& dates, char const* missing) {
    // A record already there keeps its date entry and needs no date. For a new one the photo must
    // be in dates; the date index then points to the record and the record to its index entry, so
    // each can be reached from the other.
    auto [image, inserted] = m.m_images.try_emplace(id);
    if (inserted) {
        auto const dt = dates.find(id);
        if (dt == dates.end()) applog::assertion_failed(missing, __PRETTY_FUNCTION__, __FILE__, __LINE__);
        image->second.date_entry = m.m_images_by_date.emplace(dt->second, image);
    }
    return image;
}

// Enters a loaded face in the face index and notes its entry in the record.
void index_face(recognition_internal& m, recognition_internal::images_map::iterator image, FaceId const& id,
                recognition_internal::face_record& record) {
    // An entry already in the index is kept, and the record then points to that one.
    auto const entry = m.m_image_by_face.try_emplace(id, image).first;
    record.face_entry = entry;
}

} // namespace

// Gives the image id at or below which unidentified faces stay out of memory, or no value when
// their number does not exceed most. With most = 3 and faces in images 9, 9, 8, 7, 5 the query
// skips three rows and gives 7, so the three faces of 9 and 8 stay. With 9, 8, 8, 8 it gives 8 and
// one face stays: a photo is kept or dropped as a whole.
std::optional<ImageId> unknown_faces_limit(dba::db_sqlite const& db, std::uint32_t most) {
    Data::Lib::FacesImages fi(db);
    unsigned const n =
        dba::query(dba::select(fi.imageid), fi.present && fi.dirty_sem.isNotNull() && fi.personid.isNull(),
                   dba::having_clause(), dba::order(dba::order_element(fi.imageid, dba::order_desc)),
                   dba::limit(1, static_cast<int>(most)));
    if (n == 0) return std::nullopt;
    // clang-format off
    if (n != 1) applog::assertion_failed("fi.numRows() == 1", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    // clang-format on
    fi.set_row(0);
    ImageId const x = fi.imageid.get();
    APPLOG(log_level::info) << "limiting to unidentified faces with image id > " << x.value();
    return x;
}

// ---- loading

recognition_internal::load_missing_unidentified::load_missing_unidentified(dba::upgrade_transaction& t,
                                                                           std::set<FaceId>& faces)
    : faces_with_templates(t.db()) {
    // The set of faces goes in as the ids wanted and comes out as the ids without a template row.
    // The rows found stay in the member query, where finish reads them later without a new query.
    dba::db_sqlite const db = t.db();
    {
        // Read for the photos of all wanted faces, since finish may have to make a record for each
        // of these photos and a new record needs a date.
        Data::Lib::Images images(db);
        Data::Lib::Faces f(db);
        dba::sql_query const of_faces = dba::subquery(dba::select(f.imageid), f.faceid.in(faces));
        unsigned const n = dba::query(dba::select(images.imageid, images.image_date, images.image_date_orig),
                                      images.imageid.in(of_faces));
        for (images.set_row(0); images.current_row() < n; ++images)
            date_map[images.imageid.get()] = photo_time(images);
    }
    Data::Lib::FacesWithTemplates& ft = faces_with_templates;
    rows = dba::query(dba::select(ft.faceid, ft.imageid, ft.clusterid, ft.vmk_template), ft.faceid.in(faces));
    // Ids that have a row are struck off: of 4, 7 and 9 with rows for 4 and 9, the set keeps 7.
    for (ft.set_row(0); ft.current_row() < rows; ++ft)
        faces.erase(ft.faceid.get());
    if (!faces.empty()) {
        std::ostringstream ids;
        for (FaceId const& id : faces)
            ids << ' ' << id.value();
        APPLOG(log_level::warning) << "no vmk template found for faces: " << ids.str();
    }
    if (!faces.empty()) {
        // The NULL takes these faces out of the thread's queries for dirty and unclustered faces,
        // so they are not asked for again in each pass.
        dba::unique_transaction u(t);
        Data::Lib::Faces w(db);
        w.dirty_sem.set_null();
        w.updateWhere(w.faceid.in(faces));
        u.commit();
    }
}

// Returns the positions of the faces that could be read, for the caller to add to its own list. It
// runs after the constructor's transaction has ended and changes memory, not the database.
face_position_list recognition_internal::load_missing_unidentified::finish(recognition_internal& m,
                                                                           vmk::context_type const& context) {
    face_position_list out;
    Data::Lib::FacesWithTemplates& ft = faces_with_templates;
    for (ft.set_row(0); ft.current_row() < rows; ++ft) {
        FaceId const id = ft.faceid.get();
        // clang-format off
        auto const image = image_record_of(m, ft.imageid.get(), date_map, "dt != date_map.end()");
        // clang-format on
        auto const [face, inserted] = image->second.faces.try_emplace(id);
        if (!ft.clusterid.is_null()) face->second.cluster = ft.clusterid.get();
        if (!make_gallery(m, face->second, id, ft.vmk_template.get(), context)) {
            // Left out of memory: its row gets a NULL "dirty_sem".
            if (inserted) image->second.faces.erase(face);
            // The record may have been made for this face alone. Erasing it ends the positions
            // held elsewhere, which is why update_clusters_work looks up its photo again after
            // this call.
            if (image->second.faces.empty()) m.erase_image(image);
            continue;
        }
        // Entered after the gallery is made, so a face found through the index by a later run can
        // be compared.
        index_face(m, image, id, face->second);
        out.push_back(face);
    }
    return out;
}

recognition_internal::load_people_work::load_people_work(recognition_internal& m, worker_state& w,
                                                         dba::shared_transaction& t)
    : m(m), w(w) {
    // Takes the settled persons who have no record yet. Those with a dirty_sem above 0 are left
    // out, since update_persons_work builds their records from the current faces.
    APPLOG(log_level::info) << "FaceRecognition: loading persons";
    dba::db_sqlite const db = t.db();
    Data::Lib::FacesWithTemplates ft(db);
    Data::Lib::Persons p(db);
    std::set<PersonId> loaded;
    // Leaving these out lets a load that broke off go on with the persons still lacking.
    for (auto const& entry : m.m_persons)
        loaded.insert(entry.first);
    dba::sql_query const settled = dba::subquery(dba::select(p.personid), p.dirty_sem == dba::sql_number(0));
    unsigned const n = dba::query(dba::select(ft.faceid, ft.personid, ft.vmk_template),
                                  ft.personid.in(settled) && ft.personid.notIn(loaded));
    for (ft.set_row(0); ft.current_row() < n; ++ft)
        person_templates[ft.personid.get()][ft.faceid.get()] = ft.vmk_template.get();
}

// The call with index 0 does all the work and the others return at once. With nothing to build, no
// recognition context is asked for.
void recognition_internal::load_people_work::operator()(std::uint32_t index) {
    if (index != 0 || person_templates.empty()) return;
    vmk::context_type const context = get_recognition_context(w);
    for (auto& [id, templates] : person_templates) {
        // Entered only once built: a person left out by a failed load is read again by the next one.
        person_record record;
        create_person_record(record, context, id, templates, &m.m_unreadable);
        m.m_persons[id] = std::move(record);
        // Frees the raw bytes person by person, so they do not all stay in memory beside the
        // finished records.
        templates.clear();
    }
}

recognition_internal::load_unidentified_work::load_unidentified_work(recognition_internal& m, worker_state& w,
                                                                     dba::shared_transaction& t)
    : m(m), w(w) {
    // Takes the settled unidentified faces. Dirty ones are left to update_faces_work, which loads
    // them when it scores them.
    APPLOG(log_level::info) << "FaceRecognition: loading unidentified faces";
    dba::db_sqlite const db = t.db();
    {
        Data::Lib::Images images(db);
        Data::Lib::Faces f(db);
        dba::sql_query const of_faces =
            dba::subquery(dba::select(f.imageid), f.dirty_sem == dba::sql_number(0) && f.personid.isNull());
        unsigned const n = dba::query(dba::select(images.imageid, images.image_date, images.image_date_orig),
                                      images.present && images.imageid.in(of_faces));
        for (images.set_row(0); images.current_row() < n; ++images)
            image_date_map[images.imageid.get()] = photo_time(images);
    }
    Data::Lib::FacesImages fi(db);
    dba::sql_boolean const unidentified =
        fi.present && fi.dirty_sem == dba::sql_number(0) && fi.personid.isNull();
    // These maps ignore the limit, while the template query below adds it to the same condition.
    // They therefore cover each face whose template is read, and operator() relies on finding its
    // photo here.
    face_image_map = dba::query_map(fi.faceid, fi.imageid, unidentified);
    face_cluster_map = dba::query_map(fi.faceid, fi.clusterid, unidentified);

    std::optional<ImageId> const limit_id = unknown_faces_limit(db, m.m_max_unknown_faces);
    boost::this_thread::yield();
    Data::Lib::FaceTemplates templates(db);
    Data::Lib::FacesImages si(db);
    dba::sql_boolean const selected =
        si.present && si.dirty_sem == dba::sql_number(0) && si.personid.isNull();
    // The limit is applied to the templates, because step a of the thread's next pass would erase
    // faces at or below it again.
    dba::sql_query const wanted =
        dba::subquery(dba::select(si.faceid), limit_id ? selected && si.imageid > *limit_id : selected);
    face_templates = dba::query_map(templates.faceid, templates.vmk_template, templates.faceid.in(wanted));
}

void recognition_internal::load_unidentified_work::operator()(std::uint32_t index) {
    if (index != 0 || face_templates.empty()) return;
    vmk::context_type const context = get_recognition_context(w);
    for (auto& [id, bytes] : face_templates) {
        auto const jt = face_image_map.find(id);
        // clang-format off
        if (jt == face_image_map.end())
            applog::assertion_failed("jt != face_image_map.end()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        auto const image = image_record_of(m, jt->second, image_date_map, "dt != image_date_map.end()");
        // clang-format on
        auto const [face, inserted] = image->second.faces.try_emplace(id);
        auto const ct = face_cluster_map.find(id);
        if (ct != face_cluster_map.end()) face->second.cluster = ct->second;
        if (!make_gallery(m, face->second, id, bytes, context)) {
            // A record made just now has no gallery and goes. One that was already there, from a
            // load that broke off, stays.
            if (inserted) image->second.faces.erase(face);
            if (image->second.faces.empty()) m.erase_image(image);
            bytes = stdx::binary();
            continue;
        }
        index_face(m, image, id, face->second);
        // Each template is freed once its gallery exists, so the raw bytes shrink as the galleries
        // grow.
        bytes = stdx::binary();
    }
}

// ---- clustering

std::optional<unsigned> cluster_faces(recognition_internal const& m, face_position_list::iterator first,
                                      face_position_list::iterator last,
                                      std::map<FaceId, recognition_internal::face_record> const& other,
                                      std::set<ClusterId>& used_clusters, vmk::context_type const& context) {
    // Offers the faces of one neighbouring photo to the faces in the range that have no cluster.
    // No value means that there was no open face to begin with, which tells the caller to end its
    // walk. A number, 0 included, is the count of neighbours that were compared.
    bool any_open = false;
    for (auto it = first; it != last; ++it)
        if (!(*it)->second.cluster) any_open = true;
    if (!any_open) return std::nullopt;
    unsigned count = 0;
    for (auto const& [neighbour_id, neighbour] : other) {
        // A cluster is tried through one face, the first one met, and is then in used_clusters, so
        // two open faces do not get the same cluster here. With neighbours in clusters 5, 5 and 8
        // and no match, the second 5 is passed over and the result is 2.
        if (!neighbour.cluster || used_clusters.count(*neighbour.cluster)) continue;
        bool compared = false;
        for (auto it = first; it != last; ++it) {
            recognition_internal::face_record& own = (*it)->second;
            if (own.cluster) continue;
            compared = true;
            m.before_compare((*it)->first.value(), neighbour_id.value());
            if (recognition_internal::compare_face_to_face(own, neighbour, context)) {
                // The first open face that matches takes the cluster, and the other open faces
                // wait for later neighbours.
                own.cluster = neighbour.cluster;
                break;
            }
        }
        // Earlier neighbours in this loop gave the last open face its cluster. The count so far is
        // returned, and the next call gives no value.
        if (!compared) return count;
        // Marked after a failed comparison too, so a large cluster costs one round of comparisons
        // and not one for each of its faces.
        used_clusters.insert(*neighbour.cluster);
        ++count;
    }
    return count;
}

recognition_internal::update_clusters_work::update_clusters_work(recognition_internal& m, worker_state& w,
                                                                 dba::upgrade_transaction& t,
                                                                 ImageId const& id)
    : m(m), w(w), image_id(id) {
    // Sorts the photo's usable unidentified faces into those that need a cluster, those that have
    // one and those not in memory. With no such face it returns early, leaving face_list empty and
    // image_position unset.
    dba::db_sqlite const db = t.db();
    Data::Lib::Faces f(db);
    unsigned const n = dba::query(dba::select(f.faceid, f.clusterid),
                                  f.imageid == id && f.personid.isNull() && f.dirty_sem.isNotNull());
    if (n == 0) {
        APPLOG(log_level::warning) << "FaceRecognition: image " << id.value()
                                   << " has no faces (during clustering)";
        return;
    }
    auto [image, inserted] = m.m_images.try_emplace(id);
    image_position = image;
    if (inserted) {
        Data::Lib::Images images(db);
        boost::posix_time::ptime time;
        if (dba::query(dba::select(images.image_date, images.image_date_orig), images.imageid == id) == 0) {
            APPLOG(log_level::warning)
                << "FaceRecognition: image " << id.value() << " record not found (during clustering)";
        } else {
            images.set_row(0);
            time = photo_time(images);
        }
        // An image without a row sorts first, under the null time.
        image->second.date_entry = m.m_images_by_date.emplace(time, image);
    }
    std::set<FaceId> missing;
    for (f.set_row(0); f.current_row() < n; ++f) {
        FaceId const face = f.faceid.get();
        auto const it = image->second.faces.find(face);
        if (it == image->second.faces.end()) {
            missing.insert(face);
        } else if (f.clusterid.is_null()) {
            // The database decides: a cluster that an earlier run set in memory but did not get to
            // write is dropped, and the face is clustered again.
            it->second.cluster.reset();
            face_list.push_back(it);
        } else {
            it->second.cluster = f.clusterid.get();
            // A cluster held by one face of the photo is not offered to its other faces.
            used_clusters.insert(f.clusterid.get());
        }
    }
    if (!missing.empty()) {
        // The loader leaves in the set what it could not find. With 3 asked and 3 left there is
        // nothing to load and it is dropped; with 3 asked and 1 left it stays for the other two.
        std::size_t const asked = missing.size();
        missing_loader.reset(new load_missing_unidentified(t, missing));
        if (missing.size() == asked) missing_loader.reset();
    }
    // A new record that no face reached is not left behind.
    if (inserted && face_list.empty() && !missing_loader && image->second.faces.empty()) {
        m.erase_image(image);
        image_position.reset();
    }
}

void recognition_internal::update_clusters_work::operator()(std::uint32_t index) {
    if (index != 0) return;
    vmk::context_type const context = get_recognition_context(w);
    // The loaded faces are not in face_list yet. Those whose row names a cluster need no search
    // and stay out of it.
    if (missing_loader) {
        for (face_position const& p : missing_loader->finish(m, context))
            if (!p->second.cluster) face_list.push_back(p);
    }
    APPLOG(log_level::info) << "FaceRecognition: clustering " << face_list.size() << " faces";
    offers = 0;
    // The loader drops a record that none of its faces could join.
    if (image_position) {
        // Looked up by id, because the stored iterator may belong to an erased record and could
        // then not even be compared.
        auto const it = m.m_images.find(image_id);
        if (it == m.m_images.end())
            image_position.reset();
        else
            image_position = it;
    }
    if (image_position && (*image_position)->second.date_entry) {
        // The walk goes outwards in time, an earlier and a later photo in turn, so the closest
        // photos come first. With P1, P2, X, P3, P4 in order of date and X as this photo, the
        // order is P2, P3, P1, P4. X is not offered to itself: earlier is moved before its first
        // use, and later starts one past X.
        images_by_date_map::iterator earlier = *(*image_position)->second.date_entry;
        images_by_date_map::iterator later = std::next(earlier);
        auto const offer = [&](images_by_date_map::iterator at) {
            return cluster_faces(m, face_list.begin(), face_list.end(), (*at->second)->second.faces,
                                 used_clusters, context);
        };
        do {
            if (earlier != m.m_images_by_date.begin()) {
                --earlier;
                std::optional<unsigned> const r = offer(earlier);
                // No face in the list is without a cluster, so more photos would bring nothing.
                if (!r) break;
                offers += *r;
                // The total counts compared neighbour faces, not photos, and is tested between
                // photos, so it can pass the limit: 995 and then 8 more ends the walk at 1003.
                if (offers > most_offers) break;
                if (later != m.m_images_by_date.end()) {
                    std::optional<unsigned> const s = offer(later);
                    if (!s) break;
                    offers += *s;
                    ++later;
                }
            } else {
                // The earlier side is used up, so the later side goes on alone until it ends as
                // well.
                if (later == m.m_images_by_date.end()) break;
                std::optional<unsigned> const s = offer(later);
                if (!s) break;
                offers += *s;
                ++later;
            }
        } while (offers <= most_offers);
    }
    APPLOG(log_level::info) << "FaceRecognition: clustering done (" << offers << " compares)";
}

void recognition_internal::update_clusters_work::finish(dba::db_sqlite& db, ImageId const& id) {
    dba::unique_transaction t(db);
    Data::Lib::Faces f(db);
    // Read again because the run held no transaction: a face that got a person or a cluster in the
    // meantime, or whose dirty_sem became NULL, is left as it is.
    std::set<FaceId> const open = dba::query_set(
        f.faceid, f.imageid == id && f.personid.isNull() && f.clusterid.isNull() && f.dirty_sem.isNotNull());
    for (face_position const& p : face_list) {
        if (!open.count(p->first)) continue;
        if (!p->second.cluster) {
            // A face that matched nothing starts a cluster of its own, whose new id the insert
            // stores in clusterid. Left without one, it could not pass a cluster on to later
            // photos, as cluster_faces skips such neighbours, and its photo would come up for
            // clustering again and again.
            Data::Lib::FaceClusters clusters(db);
            clusters.face_count.set(0);
            clusters.insert(&clusters.clusterid);
            p->second.cluster = clusters.clusterid.get();
        }
        Data::Lib::Faces w(db);
        w.clusterid.set(*p->second.cluster);
        w.updateRow(p->first);
    }
    m.write_unreadable(db);
    t.commit();
}

// ---- faces against persons

recognition_internal::update_faces_work::update_faces_work(recognition_internal& m, worker_state& w,
                                                           dba::upgrade_transaction& t,
                                                           std::map<FaceId, unsigned>& faces)
    : m(m), w(w) {
    // Changes the caller's map: faces without a template are removed from it, so it has to be read
    // after this constructor and not before.
    dba::db_sqlite const db = t.db();
    {
        Data::Lib::Persons p(db);
        // A person takes part when settled in the database and present in m_persons. A dirty one
        // is passed over, since the rebuild scores that person against the faces in memory anyway.
        // The list points into m_persons, so these records must stay there until the run is over.
        unsigned const n = dba::query(dba::select(p.personid), p.dirty_sem == dba::sql_number(0));
        compare_persons.reserve(m.m_persons.size());
        for (p.set_row(0); p.current_row() < n; ++p) {
            auto const it = m.m_persons.find(p.personid.get());
            if (it != m.m_persons.end()) compare_persons.emplace_back(it->first, &it->second);
        }
    }
    std::set<FaceId> missing;
    for (auto const& [id, sem] : faces) {
        auto const it = m.m_image_by_face.find(id);
        // An index entry without a photo position counts as not in memory, and the face is loaded
        // like one with no entry.
        if (it != m.m_image_by_face.end() && it->second) {
            auto const face = (*it->second)->second.faces.find(id);
            // clang-format off
            APPLOG_ASSERT(face != (*it->second)->second.faces.end());
            // clang-format on
            face_list.push_back(face);
        } else {
            missing.insert(id);
        }
    }
    if (!missing.empty()) {
        // Afterwards the set holds the ids without a template, whose dirty_sem is now NULL. They
        // are taken out of the map so that the caller sees just the faces that can be scored.
        missing_loader.reset(new load_missing_unidentified(t, missing));
        for (FaceId const& id : missing)
            faces.erase(id);
    }
    if (compare_persons.empty()) {
        // Nobody to compare with: the faces are settled now, and those not in memory are still loaded
        // by the run, so that a person who becomes up to date later scores them with the loaded faces.
        face_list.clear();
        std::set<FaceId> ids;
        for (auto const& entry : faces)
            ids.insert(entry.first);
        if (!ids.empty()) {
            // Without this write the thread would find the same faces dirty in each pass for as
            // long as there is no person to compare with.
            dba::unique_transaction u(t);
            Data::Lib::Faces f(db);
            f.dirty_sem.set(0);
            f.updateWhere(f.faceid.in(ids));
            u.commit();
        }
        return;
    }
    faces_needed = static_cast<std::uint32_t>(faces.size());
}

void recognition_internal::update_faces_work::operator()(std::uint32_t index) {
    if (index != 0) return;
    vmk::context_type const context = get_recognition_context(w);
    // Moved in before the comparisons, so faces loaded now are scored together with those already
    // in memory. With no persons the load is all the run does.
    if (missing_loader) face_list.splice(face_list.end(), missing_loader->finish(m, context));
    if (compare_persons.empty()) return;
    APPLOG(log_level::info) << "FaceRecognition: comparing " << face_list.size() << " faces to "
                            << compare_persons.size() << " persons";
    for (std::size_t i = 0; i < compare_persons.size(); ++i) {
        auto const& [person, record] = compare_persons[i];
        auto const score = [&](face_position const& face) {
            m.before_compare(face->first.value(), person.value());
            // A pair without a score gets no entry, and finish writes no suspect row for it.
            if (std::optional<float> const s = compare_face_to_person(face->second, *record, context))
                face_scores[face->first][person] = *s;
        };
        // The direction changes from person to person, A B C and then C B A, so the next person
        // starts with the faces just used, which are the likeliest to be in the cache still.
        if (i % 2 == 0)
            std::for_each(face_list.begin(), face_list.end(), score);
        else
            std::for_each(face_list.rbegin(), face_list.rend(), score);
    }
    APPLOG(log_level::info) << "FaceRecognition: compare done";
}

void recognition_internal::update_faces_work::finish(dba::db_sqlite& db,
                                                     std::map<FaceId, unsigned> const& faces) {
    dba::upgrade_transaction t(db);
    std::set<FaceId> to_write;
    {
        Data::Lib::Faces f(db);
        // Here dirty_sem serves as a counter. A face read with 2 that still has 2 is written; one
        // that has 3 by now changed during the run, so its scores are dropped and it stays dirty
        // for a later pass.
        std::map<FaceId, unsigned> const current =
            dba::query_map(f.faceid, f.dirty_sem, f.dirty_sem > dba::sql_number(0));
        for (auto const& [id, sem] : faces) {
            auto const it = current.find(id);
            if (it != current.end() && it->second == sem) to_write.insert(id);
        }
    }
    if (to_write.empty() && m.m_unreadable.empty()) return;
    dba::unique_transaction u(t);
    if (!to_write.empty()) {
        Data::Lib::FaceSuspects s(db);
        Data::Lib::Persons p(db);
        dba::sql_query const settled =
            dba::subquery(dba::select(p.personid), p.dirty_sem == dba::sql_number(0));
        // The old rows go first, so a pair that no longer has a score does not keep one. Rows of
        // dirty persons are left to the rebuild, which replaces them.
        s.deleteWhere(s.faceid.in(to_write) && s.personid.in(settled));
        for (auto const& [face, scores] : face_scores) {
            if (!to_write.count(face)) continue;
            for (auto const& [person, score] : scores) {
                Data::Lib::FaceSuspects row(db);
                row.faceid.set(face);
                row.personid.set(person);
                row.vmk_score.set(score);
                // A person who became dirty during the run still has the old row, because the
                // delete above passed it over, so the insert can meet a duplicate. The old row
                // then stays until the rebuild.
                if (row.insertOrIgnore() != 1)
                    APPLOG(log_level::info) << "failed to insert suspect " << score << " for face "
                                            << face.value() << " (person probably queued to re-compute)";
            }
        }
        // Called once the new rows are in place, so that it works from them. The faces are settled
        // in the same transaction, and a failure before the commit leaves them dirty.
        Data::Lib::Faces(db).update_suspects(to_write);
        Data::Lib::Faces f(db);
        f.dirty_sem.set(0);
        f.updateWhere(f.faceid.in(to_write));
    }
    m.write_unreadable(db);
    u.commit();
}

// ---- persons

recognition_internal::update_persons_work::update_persons_work(recognition_internal& m, worker_state& w,
                                                               dba::upgrade_transaction& t,
                                                               std::map<PersonId, unsigned>& persons)
    : m(m), w(w) {
    // The map is taken over with its dirty_sem values, which finish compares with the database.
    // The caller's map is empty from here on.
    stale_persons.swap(persons);
    persons.clear();
    dba::db_sqlite const db = t.db();
    std::set<PersonId> ids;
    for (auto const& entry : stale_persons)
        ids.insert(entry.first);
    {
        Data::Lib::Persons p(db);
        // A person with a thumbnail that is set and not marked thumb_auto is left out, so no new
        // thumbnail is noted for that person.
        auto_thumb_persons =
            dba::query_set(p.personid, p.personid.in(ids) && (p.thumb_auto || p.thumbid.isNull()));
    }
    Data::Lib::FacesWithTemplates ft(db);
    unsigned const n = dba::query(dba::select(ft.faceid, ft.vmk_template, ft.personid), ft.personid.in(ids));
    for (ft.set_row(0); ft.current_row() < n; ++ft)
        person_templates[ft.personid.get()][ft.faceid.get()] = ft.vmk_template.get();
}

void recognition_internal::update_persons_work::operator()(std::uint32_t index) {
    if (index != 0) return;
    vmk::context_type const context = get_recognition_context(w);
    std::vector<std::pair<PersonId, person_record const*>> changed;
    for (auto const& [person, sem] : stale_persons) {
        // A person without any template row has no entry yet, and this makes an empty one.
        std::map<FaceId, stdx::binary>& templates = person_templates[person];
        // Makes an empty record when the person is not in memory. When the record already covers
        // the same faces, nothing is rebuilt or scored and finish merely settles the person; the
        // thread therefore erases the records of a run that failed.
        person_record& record = m.m_persons[person];
        if (!equal_sets(record.face_ids, templates) &&
            create_person_record(record, context, person, templates, &m.m_unreadable)) {
            // The pointer is kept while later rounds may add persons, so m_persons must be a
            // container that does not move its records when it grows.
            changed.emplace_back(person, &record);
            person_changed.push_back(person);
        }
        if (auto_thumb_persons.count(person) && !record.thumb_id.is_null())
            new_thumbs[person] = record.thumb_id;
        templates.clear();
    }
    // No record changed, so the suspect rows in the database stay as they are and the comparisons
    // can be left out.
    if (person_changed.empty()) return;
    std::vector<face_position> faces;
    faces.reserve(m.m_image_by_face.size());
    // Takes the faces of all photos in memory, since finish replaces all suspect rows of a changed
    // person and not single ones. A record without a gallery has nothing to compare.
    for (auto& [image, record] : m.m_images)
        for (auto it = record.faces.begin(); it != record.faces.end(); ++it)
            if (it->second.gal) faces.push_back(it);
    APPLOG(log_level::info) << "FaceRecognition: comparing " << faces.size() << " faces to " << changed.size()
                            << " persons";
    for (std::size_t i = 0; i < changed.size(); ++i) {
        // An interruption leaves the run as an exception after records were already rebuilt; the
        // thread's handler erases those records.
        boost::this_thread::interruption_point();
        auto const& [person, record] = changed[i];
        auto const score = [&](face_position const& face) {
            m.before_compare(face->first.value(), person.value());
            if (std::optional<float> const s = compare_face_to_person(face->second, *record, context))
                person_scores[person][face->first] = *s;
        };
        if (i % 2 == 0)
            std::for_each(faces.begin(), faces.end(), score);
        else
            std::for_each(faces.rbegin(), faces.rend(), score);
    }
    APPLOG(log_level::info) << "FaceRecognition: compare done";
}

bool recognition_internal::update_persons_work::finish(dba::db_sqlite const& db,
                                                       std::optional<ImageId> const& limit) {
    // The result is what update_suspects reports, or false on the paths that touch no suspect row.
    // The thread uses it to decide on a refresh.
    dba::upgrade_transaction t(db);
    std::set<PersonId> settle;
    std::map<PersonId, FaceId> thumb_writes;
    {
        Data::Lib::Persons p(db);
        unsigned const n = dba::query(dba::select(p.personid, p.dirty_sem, p.thumb_auto, p.thumbid),
                                      p.dirty_sem > dba::sql_number(0));
        for (p.set_row(0); p.current_row() < n; ++p) {
            PersonId const id = p.personid.get();
            auto const it = stale_persons.find(id);
            // A person read with 1 who still has 1 is settled. One who has 2 by now changed during
            // the run, stays dirty and gets nothing written.
            if (it == stale_persons.end() || it->second != p.dirty_sem.get()) continue;
            settle.insert(id);
            if (person_changed.empty()) continue;
            auto const thumb = new_thumbs.find(id);
            if (thumb == new_thumbs.end()) continue;
            // Judged from the row as it is now, since a thumbnail can have been picked during the
            // run. One that is set without thumb_auto is kept, and one that is already the right
            // face is not written again.
            bool const user_chosen = !p.thumbid.is_null() && !p.thumb_auto.get();
            bool const already = !p.thumbid.is_null() && p.thumbid.get() == thumb->second;
            if (!user_chosen && !already) thumb_writes[id] = thumb->second;
        }
    }
    if (person_changed.empty()) {
        if (!settle.empty() || !m.m_unreadable.empty()) {
            dba::unique_transaction u(t);
            Data::Lib::Persons w(db);
            w.dirty_sem.set(0);
            if (!settle.empty()) w.updateWhere(w.personid.in(settle));
            m.write_unreadable(db);
            u.commit();
        }
        return false;
    }
    if (settle.empty()) {
        // All persons of this run changed again, so the scores are dropped and just the notes
        // about unreadable templates are written.
        if (!m.m_unreadable.empty()) {
            dba::unique_transaction u(t);
            m.write_unreadable(db);
            u.commit();
        }
        return false;
    }
    std::set<PersonId> rewrite;
    // Rows are replaced for persons whose record changed and whose counter held. A settled person
    // with an unchanged record keeps the old rows.
    for (PersonId const& id : person_changed)
        if (settle.count(id)) rewrite.insert(id);
    std::set<FaceId> affected;
    {
        Data::Lib::FaceSuspects s(db);
        // Collected before the delete, which would lose it. A face that had a score and gets none
        // now must be worked out again too: with old rows for faces 5 and 6 and new scores for 6
        // and 8, the set ends as 5, 6 and 8.
        affected = dba::query_set(s.faceid, s.personid.in(rewrite));
    }
    dba::unique_transaction u(t);
    {
        Data::Lib::FaceSuspects s(db);
        s.deleteWhere(s.personid.in(rewrite));
    }
    for (auto const& [person, scores] : person_scores) {
        if (!rewrite.count(person)) continue;
        for (auto const& [face, score] : scores) {
            affected.insert(face);
            Data::Lib::FaceSuspects row(db);
            row.faceid.set(face);
            row.personid.set(person);
            row.vmk_score.set(score);
            // A plain insert is enough, unlike in the faces work, because all rows of this person
            // were deleted earlier in the same transaction.
            row.insert();
        }
    }
    bool const result = Data::Lib::Faces(db).update_suspects(affected);
    if (limit) {
        Data::Lib::Faces f(db);
        // Faces at or below the limit are not held in memory, so they have no scores for the
        // rebuilt persons. Raising the counter marks them for comparison once the limit no longer
        // shuts them out; until then the thread's query passes them over. Faces with a NULL are
        // not marked, as NULL plus 1 is NULL.
        f.dirty_sem.value().set_expression(plus_one(f.dirty_sem));
        f.updateWhere(f.imageid <= *limit && f.personid.isNull());
    }
    for (auto const& [person, face] : thumb_writes) {
        Data::Lib::Persons w(db);
        w.thumbid.set(face);
        // Marks the thumbnail as automatic, so a later rebuild may replace it.
        w.thumb_auto.set(true);
        w.serial_number.value().set_expression(plus_one(w.serial_number));
        w.updateRow(person);
    }
    {
        Data::Lib::Persons w(db);
        // Part of the same commit as the scores, so a failure before it leaves the persons dirty
        // and not settled without their rows. It covers the persons with an unchanged record as
        // well.
        w.dirty_sem.set(0);
        w.updateWhere(w.personid.in(settle));
    }
    m.write_unreadable(db);
    u.commit();
    return result;
}

} // namespace Logic
