/*
 * Ties together the face list, the subject table, the difference marks, the self similarity matrix
 * and the cluster levels, so that an edit of one keeps the others consistent. Edits check their
 * ids, change the tables and then call edited(), which only sets flags; scores and clusters are
 * brought up to date later, when cluster() asks for them. The face list holds raw pointers that
 * the gallery owns, so each path that drops an entry must also delete the record. Reading a stored
 * gallery rebuilds the tables in an order where later steps rely on earlier ones.
 */
#include "core/recognition/gallery.hpp"

#include <memory>
#include <new>
#include <ostream>
#include <vector>

#include "core/classification/classifier.hpp"
#include "core/detection/object.hpp"
#include "core/general/exception.hpp"

namespace {

template <class T> Array<int> to_array(std::vector<T> const& values) {
    Array<int> result(int(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k)
        result[int(k)] = values[k];
    return result;
}

// Stored levels answer only when each is a partition of the present subject positions and there are as
// many as the clusterer makes.
bool levels_fit(subject_clusters::levels_t const& levels, int subject_count, int level_count) {
    // Levels beyond level_count are accepted, but the loop holds them to the same partition rule.
    if (levels.size() < level_count) return false;
    for (Clusterer::log_level_t const& level : levels) {
        std::vector<bool> seen(std::size_t(subject_count), false);
        int members = 0;
        for (Clusterer::cluster_t const& cluster : level)
            for (int position : cluster) {
                // Rejects a position out of range or used twice within the level. The range tests
                // come first because they guard the index into seen.
                if (position < 0 || position >= subject_count || seen[std::size_t(position)]) return false;
                seen[std::size_t(position)] = true;
                ++members;
            }
        // Without repeats, a full count means that no subject is left out. For three subjects
        // {0,2},{1} passes, while {0,2} alone counts 2 and fails.
        if (members != subject_count) return false;
    }
    return true;
}

} // namespace

Gallery::Gallery(Data_Dictionary const& dictionary, Recognizer const* recognizer) {
    try {
        read(dictionary, recognizer);
    } catch (...) {
        // The destructor does not run for a failed constructor: the faces read so far go here.
        for (Object* face : object_list_.values)
            delete face;
        throw;
    }
}

void Gallery::read(Data_Dictionary const& dictionary, Recognizer const* recognizer) {
    Data_Dictionary stored_faces;
    dictionary.get("object_list", stored_faces);
    Array_List<Object> const faces = Object::array_from_data_dictionary(stored_faces);
    Array<int> face_ids;
    dictionary.get("object_ids", face_ids);
    if (face_ids.size() != faces.count())
        VMK_RAISE_IN(ERR_INVALID_VALUE_TYPE, "Gallery", "object_ids does not pair with the faces");
    for (int i = 0; i < faces.count(); ++i) {
        // The unique_ptr owns the copy until append has succeeded; a repeated face id raises there
        // and the copy is freed. After release() the face list is the owner.
        auto copy = std::make_unique<Object>(faces[i]);
        object_list_.append(face_ids[i], copy.get());
        copy.release();
    }

    dictionary.get("next_internal_id", next_internal_id_);

    Array<Data_Dictionary> subjects;
    dictionary.get("subjects", subjects);
    for (Data_Dictionary const& subject : subjects) {
        int subject_id = 0;
        subject.get("subject_id", subject_id);
        Array<int> subject_faces;
        subject.get("object_ids", subject_faces);
        // The stored ids are newest first and each entry goes in front of the subject's earlier ones, so
        // they are added oldest first: the subject reads back in the order it was written. A face listed
        // under an earlier subject stays there.
        for (int k = subject_faces.size() - 1; k >= 0; --k)
            if (!subjects_.has_object(subject_faces[k])) subjects_.add(subject_id, subject_faces[k]);
        std::string text;
        subject.get("string", text);
        // Raises ERR_SUBJECT_ID_NOT_FOUND when the loop above gave the subject no face, either
        // because its list is empty or because earlier subjects hold all of its faces.
        set_subject_string(subject_id, text);
    }

    Data_Dictionary stored_diffs;
    dictionary.get("subject_diffs", stored_diffs);
    subject_diffs_ = Diff_List(stored_diffs);
    dictionary.get("string", string);

    Data_Dictionary stored_matrix;
    dictionary.get("self_similarity_matrix", stored_matrix);
    self_similarity_matrix_.read_raw(stored_matrix, recognizer);
    // Checked before this gallery is attached as both sides of the matrix, which only suits a self
    // matrix.
    if (!self_similarity_matrix_.is_self()) VMK_RAISE_IN(ERR_REQUIRES_SELF_SIMILARITY_MATRIX, "Gallery");
    self_similarity_matrix_.attach_galleries(this, this);

    Data_Dictionary stored_clusters;
    dictionary.get("clusters", stored_clusters);
    subject_clusters::levels_t levels = Clusterer::from_data_dictionary(stored_clusters);
    int current = 0, dirty = 0;
    dictionary.get("clusters_current", current);
    dictionary.get("multi_gallery_clustering_dirty", dirty);
    // Needs the subjects and the matrix read above: the first give the number of positions, the
    // second the clusterer and its level count. On a misfit the levels are emptied and marked not
    // current, so cluster() computes them again.
    if (levels_fit(levels, int(subjects_.subject_ids().size()),
                   self_similarity_matrix_.clusterer().n_log_levels()))
        clusters_.restore(levels, current != 0);
    else
        clusters_.restore({}, false);
    multi_gallery_clustering_dirty_ = dirty != 0;
}

Data_Dictionary Gallery::to_data_dictionary() const {
    Data_Dictionary d;
    d.set("object_list", Object::array_to_data_dictionary(object_list_.count(), object_list_.values.data()));
    d.set("object_ids", object_list_.keys.to_array());
    d.set("next_internal_id", next_internal_id_);
    // One list drives the whole loop, so subjects are written in enumeration order and reading
    // them back in sequence restores that order.
    Array<int> const subject_ids = get_subject_id_list();
    Array<Data_Dictionary> subjects(subject_ids.size());
    for (int k = 0; k < subject_ids.size(); ++k) {
        subjects[k].set("subject_id", subject_ids[k]);
        subjects[k].set("object_ids", get_object_ids_for_subject(subject_ids[k]));
        subjects[k].set("string", get_subject_string(subject_ids[k]));
    }
    d.set("subjects", subjects);
    d.set("subject_diffs", subject_diffs_.to_data_dictionary());
    d.set("string", string);
    d.set("self_similarity_matrix", self_similarity_matrix_.to_data_dictionary());
    // The levels are written even when stale; the clusters_current flag beside them tells the
    // reader whether they still answer.
    d.set("clusters", Clusterer::to_data_dictionary(clusters_.levels()));
    d.set("clusters_current", int(clusters_.current()));
    d.set("multi_gallery_clustering_dirty", int(multi_gallery_clustering_dirty_));
    return d;
}

Gallery::Gallery(Recognizer const* recognizer) : self_similarity_matrix_(recognizer, this, this) {}

Gallery::~Gallery() {
    // The list holds plain pointers, so its own destructor would not free the faces.
    for (Object* face : object_list_.values)
        delete face;
}

// Computes nothing, so a run of edits costs one clustering at the next cluster() call. The two
// flags are separate because they are cleared independently.
void Gallery::edited() {
    clusters_.mark_stale();
    multi_gallery_clustering_dirty_ = true;
}

void Gallery::add_object(Object const& face, int subject_id, int face_id) {
    // Copying comes first: if it fails, nothing has been entered yet.
    auto copy = std::make_unique<Object>(face);
    try {
        object_list_.append(face_id, copy.get());
    } catch (Exception const&) {
        VMK_RAISE(ERR_REQUIRES_UNIQ_ID);
    }
    try {
        subjects_.add(subject_id, face_id);
    } catch (...) {
        // Takes back the list entry so that no face stays without a subject. The pointer it
        // returns is not deleted here because copy still owns the record.
        object_list_.remove(face_id);
        throw;
    }
    // Reached only when both tables hold the face, so a failed add uses up no internal id. With
    // the counter at 7 the face gets 7 and the counter becomes 8.
    copy.release()->id = next_internal_id_++;
    edited();
}

Object* Gallery::object(int face_id) const {
    try {
        return object_list_.values[object_list_.get_index(face_id)];
    } catch (Exception const& e) {
        if (e.code() == ERR_KEY_NOT_FOUND) VMK_RAISE(ERR_OBJECT_ID_NOT_FOUND);
        throw;
    }
}

Object Gallery::object_copy(int face_id) const {
    try {
        return *object_list_.values[object_list_.get_index(face_id)];
    } catch (Exception const& e) {
        // Names "object" so that both ways of fetching a face report the same place.
        if (e.code() == ERR_KEY_NOT_FOUND) VMK_RAISE_IN(ERR_OBJECT_ID_NOT_FOUND, "object");
        throw;
    }
}

void Gallery::remove_object(int face_id) {
    Object* face = nullptr;
    try {
        // The removal doubles as the existence check: an unknown id raises before anything has
        // changed.
        face = object_list_.remove(face_id);
    } catch (Exception const& e) {
        if (e.code() == ERR_KEY_NOT_FOUND) VMK_RAISE(ERR_OBJECT_ID_NOT_FOUND);
        throw;
    }
    delete face;
    // The subject is looked up before the face leaves the table, as its id is still needed
    // afterwards to clear the marks of a subject that lost its last face.
    int const subject = subjects_.subject_of(face_id);
    if (subjects_.remove_object(face_id)) subject_diffs_.clear_diffs(subject);
    edited();
}

int Gallery::get_subject_id(int face_id) const {
    if (!subjects_.has_object(face_id)) VMK_RAISE(ERR_OBJECT_ID_NOT_FOUND);
    return subjects_.subject_of(face_id);
}

void Gallery::check_subject_exists(int subject_id) const {
    if (!subjects_.subject_exists(subject_id)) VMK_RAISE(ERR_SUBJECT_ID_NOT_FOUND);
}

void Gallery::remove_subject(int subject_id) {
    check_subject_exists(subject_id);
    // The table hands back the ids of the faces it dropped, and each record is then taken off the
    // face list and deleted.
    for (int face_id : subjects_.remove_subject(subject_id))
        delete object_list_.remove(face_id);
    subject_diffs_.clear_diffs(subject_id);
    edited();
}

void Gallery::merge_subjects(int kept_subject_id, int merged_subject_id) {
    check_subject_exists(kept_subject_id);
    // Comes after the first check, so merging an unknown subject with itself still raises.
    if (kept_subject_id == merged_subject_id) return;
    check_subject_exists(merged_subject_id);
    // Saved before the marks are cleared. If 5 is merged into 2 and has marks with 2 and 7, the
    // mark with 2 would become a self pair and is ignored by set_diff, and 7 ends up marked
    // against 2.
    Array<int> const partners = subject_diffs_.get_diffs(merged_subject_id);
    subject_diffs_.clear_diffs(merged_subject_id);
    // Set before the faces move, so the flags are right even if a partner check below raises.
    edited();
    subjects_.merge(kept_subject_id, merged_subject_id);
    for (int partner : partners) {
        check_subject_exists(kept_subject_id);
        check_subject_exists(partner);
        subject_diffs_.set_diff(kept_subject_id, partner);
        edited();
    }
}

void Gallery::change_subject_id(int old_subject_id, int new_subject_id) {
    check_subject_exists(old_subject_id);
    // Without this return, a rename to the same id would fail the uniqueness check below.
    if (old_subject_id == new_subject_id) return;
    if (subjects_.subject_exists(new_subject_id)) VMK_RAISE(ERR_REQUIRES_UNIQ_ID);
    subjects_.rename(old_subject_id, new_subject_id);
    subject_diffs_.change_subject_id(old_subject_id, new_subject_id);
    edited();
}

void Gallery::change_subject_id_for_object(int face_id, int new_subject_id) {
    if (!subjects_.has_object(face_id)) VMK_RAISE(ERR_OBJECT_ID_NOT_FOUND);
    int const old_subject = subjects_.subject_of(face_id);
    // Asked before the move, since a subject ends with its last face. Its marks are dropped, not
    // carried to the new subject as change_subject_id does. The new id is not checked, so it may
    // start a new subject.
    if (subjects_.face_count(old_subject) == 1) subject_diffs_.clear_diffs(old_subject);
    subjects_.move_object(face_id, new_subject_id);
    edited();
}

void Gallery::set_subject_diff(int subject_a, int subject_b) {
    check_subject_exists(subject_a);
    check_subject_exists(subject_b);
    subject_diffs_.set_diff(subject_a, subject_b);
    // Runs even if set_diff stored nothing, for a pair already marked or two equal ids, so such a
    // call also makes the clustering stale.
    edited();
}

void Gallery::clear_subject_diff(int subject_a, int subject_b) {
    check_subject_exists(subject_a);
    check_subject_exists(subject_b);
    subject_diffs_.clear_diff(subject_a, subject_b);
    edited();
}

void Gallery::clear_subject_diffs(int subject_id) {
    check_subject_exists(subject_id);
    subject_diffs_.clear_diffs(subject_id);
    edited();
}

void Gallery::clear_all_subject_diffs() {
    subject_diffs_.clear();
    edited();
}

Array<int> Gallery::get_subject_diffs(int subject_id) const {
    check_subject_exists(subject_id);
    return subject_diffs_.get_diffs(subject_id);
}

void Gallery::set_subject_string(int subject_id, std::string const& text) {
    check_subject_exists(subject_id);
    subjects_.set_string(subject_id, text);
}

std::string Gallery::get_subject_string(int subject_id) const {
    check_subject_exists(subject_id);
    return subjects_.get_string(subject_id);
}

Array<int> Gallery::get_subject_id_list() const {
    return to_array(subjects_.subject_ids());
}

Array<int> Gallery::get_object_ids_for_subject(int subject_id) const {
    check_subject_exists(subject_id);
    return to_array(subjects_.object_ids(subject_id));
}

// In face list order, as is get_object_id_list, so index k in both arrays means the same face.
Array<int> Gallery::get_internal_id_list() const {
    Array<int> ids(object_list_.count());
    for (int k = 0; k < ids.size(); ++k)
        ids[k] = object_list_.values[k]->id;
    return ids;
}

Array<int> Gallery::get_object_id_list() const {
    Array<int> ids(object_list_.count());
    for (int k = 0; k < ids.size(); ++k)
        ids[k] = object_list_.keys[k];
    return ids;
}

void Gallery::classify(std::string const& classifier_name) {
    // The library's set-up creates the manager with the models folder; these arguments count only when
    // nothing did.
    Classifier_Manager& manager = Classifier_Manager::instance(".", "classifiers");
    // A copy, sharing the exemplars with the cached one, which the cache may drop at finalisation.
    Classifier const classifier =
        manager.get_classifier(classifier_name, self_similarity_matrix_.recognizer());
    auto entry = classifiers_.find(classifier_name);
    // The iterator is reused below, so it is set to the new element when the name is applied for
    // the first time. Later calls keep the matrix and the scores it already has.
    if (entry == classifiers_.end())
        entry = classifiers_.try_emplace(classifier_name, classifier.exemplars, this).first;
    else if (entry->second.exemplar_gallery() != classifier.exemplars)
        // The classifier was loaded again since (the cache empties at finalisation, and the folder may
        // have changed): the matrix's rows belong to the exemplars it was built on.
        entry->second = Classification_Matrix(classifier.exemplars, this);
    // The scores must be up to date before classify reads them from the matrix.
    entry->second.update();
    classifier.classify(*this, entry->second);
}

Array<Array<int>> Gallery::cluster(int aggressiveness) {
    // The callback runs only when the held levels cannot answer. It updates the scores first
    // because cluster_subjects works from them.
    return clusters_.cluster(get_subject_id_list(), aggressiveness, [this](Array<int> const& subject_ids) {
        self_similarity_matrix_.update_similarity_scores();
        return self_similarity_matrix_.cluster_subjects(subject_ids);
    });
}

std::ostream& operator<<(std::ostream& os, Gallery const& gallery) {
    os << "Gallery:\n"
       << "  subject list: ";
    for (int subject : gallery.get_subject_id_list()) {
        os << "\n    " << subject << " => ";
        for (int face : gallery.get_object_ids_for_subject(subject))
            os << face << "  ";
    }
    os << "\n"
       << "subject diffs: \n"
       << gallery.subject_diffs() << "\n";
    return os;
}
