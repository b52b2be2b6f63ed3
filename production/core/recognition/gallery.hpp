#pragma once

// Gallery: the enrolled faces, each a copy of the caller's face record kept under the caller's face id and
// a subject id, with a text per subject, the marks that two subjects are different people, the self
// similarity matrix, and the result of the last clustering of its subjects.
//
// - Faces stay in the order of adding; that order is the row and column order of similarity matrices.
//   Each added face gets the next internal id; the counter never goes back, so internal ids rise along the
//   face list and are never given twice, which is how a similarity matrix recognises changes.
// - Subjects exist while they have a face. They enumerate in the order in which they came into being (a
//   renamed subject keeps its place); a subject's faces enumerate newest first, and a merged subject's
//   faces go, in their order, in front of the kept subject's.
// - Every edit marks the clustering stale and the gallery changed for gallery groups; setting a subject
//   string or the gallery string is no edit. All checks come before the first change, so a failing edit
//   leaves the gallery as it was (merge_subjects excepted: a partner mark naming a subject that no longer
//   exists stops it after the faces moved).
// - No lock: one thread at a time, and no edit while a similarity update reads the faces.

#include <iosfwd>
#include <map>
#include <string>

#include "core/classification/classification_matrix.hpp"
#include "core/recognition/diff_list.hpp"
#include "core/recognition/similarity_matrix.hpp"
#include "core/recognition/src/subject_clusters.hpp"
#include "core/recognition/src/subject_table.hpp"
#include "core/types/array.hpp"
#include "core/types/array_hash.hpp"

class Object;
class Recognizer;

class Gallery {
  public:
    // An empty gallery; its self matrix takes its own copy of the recognizer (whose type must be one that
    // compares faces).
    explicit Gallery(Recognizer const* recognizer);
    // From the dictionary form (a stored gallery: outside input). The self matrix takes a copy of the given
    // recognizer, whose type must be the stored one. Scores, clusters and flags are taken as stored; stored
    // clusters that do not fit the subjects are dropped (not current), as clustering is derived state.
    // Raises the dictionary getters' errors, ERR_INVALID_VALUE_TYPE for face ids that do not pair with the
    // faces, ERR_REQUIRES_UNIQ_KEY for a repeated face id, ERR_SUBJECT_ID_NOT_FOUND for a subject left
    // without faces, ERR_REQUIRES_SELF_SIMILARITY_MATRIX for a stored query-target matrix; no gallery then.
    Gallery(Data_Dictionary const& dictionary, Recognizer const* recognizer);
    Gallery(Gallery const&) = delete;
    Gallery& operator=(Gallery const&) = delete;
    virtual ~Gallery();

    // Keeps a copy of the face. ERR_REQUIRES_UNIQ_ID for a face id already held; std::bad_alloc when memory
    // runs out. Either way the gallery is unchanged.
    void add_object(Object const& face, int subject_id, int face_id);
    // The gallery's own record; valid until the face is removed. ERR_OBJECT_ID_NOT_FOUND in "object".
    Object* object(int face_id) const;
    // A copy of the record.
    Object object_copy(int face_id) const;
    void remove_object(int face_id);
    int get_subject_id(int face_id) const;
    bool subject_exists(int subject_id) const { return subjects_.subject_exists(subject_id); }
    // ERR_SUBJECT_ID_NOT_FOUND when the subject has no face here.
    void check_subject_exists(int subject_id) const;
    void remove_subject(int subject_id);
    void merge_subjects(int kept_subject_id, int merged_subject_id);
    // ERR_REQUIRES_UNIQ_ID when the new id is already a subject; the subject string is emptied.
    void change_subject_id(int old_subject_id, int new_subject_id);
    void change_subject_id_for_object(int face_id, int new_subject_id);

    void set_subject_diff(int subject_a, int subject_b);
    void clear_subject_diff(int subject_a, int subject_b);
    void clear_subject_diffs(int subject_id);
    void clear_all_subject_diffs();
    Array<int> get_subject_diffs(int subject_id) const;
    Diff_List const& subject_diffs() const { return subject_diffs_; }

    // Not an edit: the flags stay as they are.
    void set_subject_string(int subject_id, std::string const& text);
    std::string get_subject_string(int subject_id) const;

    // The stored form; the subjects in list order, each with its face ids newest first.
    Data_Dictionary to_data_dictionary() const;

    Array<int> get_subject_id_list() const;
    // Newest first.
    Array<int> get_object_ids_for_subject(int subject_id) const;
    Array<int> get_internal_id_list() const;

    // The face list: count, positions (ERR_KEY_NOT_FOUND in "get_index" for a face id not held), and the
    // face id and record at a position.
    int object_count() const { return object_list_.count(); }
    int object_index(int face_id) const { return object_list_.get_index(face_id); }
    int object_id_at(int position) const { return object_list_.keys[position]; }
    Object const& object_at(int position) const { return *object_list_.values[position]; }
    Array<int> get_object_id_list() const;

    // Clusters of subject ids at aggressiveness 0 (every subject alone, nothing computed) to 10. The levels
    // are computed when the gallery changed since the last clustering (updating the self matrix first) and
    // reused otherwise.
    Array<Array<int>> cluster(int aggressiveness);
    bool clusters_current() const { return clusters_.current(); }
    subject_clusters const& clusters() const { return clusters_; }

    // Applies the named attribute classifier (loaded for the self matrix's recognizer through the
    // process-wide classifier manager) to the faces: the gallery's classification matrix for the name is
    // brought up to date, then every face with a template of the recognizer's type and no value of that
    // name yet receives one in its record. Faces keep their values; a second call with no new face
    // computes nothing. Errors of loading and scoring pass through; faces scored before a failure keep
    // their values.
    void classify(std::string const& classifier_name);
    // One matrix per classifier name ever applied; none in a gallery read from its stored form.
    std::map<std::string, Classification_Matrix> const& classifiers() const { return classifiers_; }

    bool multi_gallery_clustering_dirty() const { return multi_gallery_clustering_dirty_; }
    void set_multi_gallery_clustering_dirty(bool dirty) { multi_gallery_clustering_dirty_ = dirty; }
    int next_internal_id() const { return next_internal_id_; }

    Similarity_Matrix& self_similarity_matrix() { return self_similarity_matrix_; }
    Similarity_Matrix const& self_similarity_matrix() const { return self_similarity_matrix_; }

    // The gallery's free text; assigning it changes no flag.
    std::string string;

  private:
    void edited();
    void read(Data_Dictionary const& dictionary, Recognizer const* recognizer);

    array_hash<Object*> object_list_;
    subject_table subjects_;
    Diff_List subject_diffs_;
    Similarity_Matrix self_similarity_matrix_;
    subject_clusters clusters_;
    std::map<std::string, Classification_Matrix> classifiers_;
    bool multi_gallery_clustering_dirty_ = true;
    int next_internal_id_ = 0;
};

// "Gallery:", then "  subject list: " with one line per subject ("    <id> => " and its face ids newest
// first, each followed by two blanks), then "subject diffs: " and the marks in their text form.
std::ostream& operator<<(std::ostream& os, Gallery const& gallery);
