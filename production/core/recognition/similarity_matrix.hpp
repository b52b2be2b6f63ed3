#pragma once

// Similarity_Matrix: the face scores between a query gallery (rows) and a target gallery (columns), or of
// a gallery against itself (a self matrix, which every gallery embeds), and the subject answers read from
// them.
//
// - Rows and columns are positions in the galleries' face lists. An update compares only faces that are
//   new since the last one: galleries append faces with internal ids that rise and are never reused, so
//   the surviving faces keep their order and their scores are copied. The new matrix (and its transitive
//   scores) is built aside and installed with the id lists at the end: a failed update leaves the old
//   state as it was, stale but whole.
// - Every read requires a current matrix (ERR_MATRIX_NOT_CURRENT): the id lists of the last update still
//   describe both galleries, and transitive data exists when transitive matching is on. Subject edits do
//   not make a matrix stale: subject scores are computed from the present subject table on every read.
// - A face pair is comparable when both faces hold templates of the recognizer's type. Scores with a
//   meaning of their own: 30.0 a face or subject with itself, -30.0 subjects marked different and "no
//   match", -31.0 nothing comparable, -1.5 a pair the update stored nothing for.
// - The galleries must outlive the matrix; it holds its own copy of the recognizer.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "core/clustering/clusterer.hpp"
#include "core/general/exception.hpp"
#include "core/general/io/data_dictionary.hpp"
#include "core/types/array.hpp"
#include "core/types/sparse_matrix.hpp"

class Gallery;
class Object;
class Recognizer;

class Similarity_Matrix {
  public:
    // A block of faces sent to the recognizer by an update: rows first_row .. last_row against columns
    // first_column .. last_column (a symmetric block compares a self matrix's new faces with each other).
    struct compared_block_t {
        int first_row, last_row, first_column, last_column;
        bool symmetric;
        bool operator==(compared_block_t const&) const = default;
    };

    // No galleries, not self, no recognizer; the clusterer of 10 levels with minimum cost -0.5.
    Similarity_Matrix();
    // The same gallery twice makes a self matrix. Raises ERR_NULL_GALLERY for a missing gallery,
    // ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT when a gallery's own recognizer has another type, and
    // ERR_UNIMPLEMENTED for a recognizer type that cannot compare ("none", "custom") or no recognizer.
    Similarity_Matrix(Recognizer const* recognizer, Gallery* query_gallery, Gallery* target_gallery);
    // From the dictionary form without galleries: the gallery that stores the matrix attaches itself.
    Similarity_Matrix(Data_Dictionary const& dictionary, Recognizer const* recognizer);
    // From the dictionary form with galleries, which must be a query-target one
    // (ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX before any gallery is built). The two new galleries go
    // to the caller, who keeps them alive as long as the matrix; the query gallery is handed over as soon
    // as it is built, also when building the target gallery fails. A missing gallery entry, or a missing
    // entry inside one, raises ERR_NULL_GALLERY.
    Similarity_Matrix(Data_Dictionary const& dictionary, Recognizer const* recognizer,
                      std::unique_ptr<Gallery>& query_gallery, std::unique_ptr<Gallery>& target_gallery);
    Similarity_Matrix(Similarity_Matrix const&) = delete;
    Similarity_Matrix& operator=(Similarity_Matrix const&) = delete;
    ~Similarity_Matrix();

    void check_galleries() const {
        if (query_gallery_ == nullptr || target_gallery_ == nullptr)
            ::raise_exception(ERR_NULL_GALLERY, "check_galleries", __FILE__, 107);
    }
    bool is_current() const;

    // Brings scores, id lists and transitive data up to date; nothing happens on a current matrix. With
    // the recognizer's child adjustment both galleries are first classified with "classifier_child", and
    // a pair with a face whose child value lies above -1.5 loses 1.5; no score at or below -1.5 is then
    // stored. Classification errors pass through and leave the matrix stale.
    void update_similarity_scores();
    // Scores the block into the score matrix (which must already span it), child adjustment included.
    void compute_block(int first_row, int last_row, int first_column, int last_column, bool symmetric);
    // Switching changes nothing else until the next update; switching off drops the transitive scores.
    void set_use_trans_matching(bool on);
    // Recomputes the transitive scores from the present scores when transitive matching is on.
    void compute_trans_scores();
    // 30.0 on a self matrix's diagonal, the stored value of a comparable pair, else -31.0.
    float get_pair_score(int row, int column, bool use_trans) const;
    // Positions combine both galleries: query faces first, then target faces shifted by the query count.
    float compute_cluster_mean_score(std::vector<int> const& positions) const;
    // The subjects of both galleries in one symmetric matrix (query subjects first), without difference
    // marks; updates both galleries' self matrices first.
    Sparse_Matrix compute_combined_subject_matrix(Array<int> const& query_subject_ids,
                                                  Array<int> const& target_subject_ids) const;

    // Reads. A face id missing from its gallery raises ERR_OBJECT_ID_NOT_FOUND in "get_score".
    float get_object_similarity_score(int query_face_id, int target_face_id) const;
    // The mean of all valid face pairs; -30.0 for subjects marked different in a self matrix.
    float get_subject_similarity_matrix_score(int query_subject_id, int target_subject_id) const;
    // Target subjects by the mean of their best face pairs, best first, ties in subject order.
    void get_ranked_subject_list(int query_subject_id, int max_count, float min_score,
                                 Array<int>& subject_ids, Array<float>& scores) const;
    float compute_subject_score(int query_subject_id, int target_subject_id, bool use_trans) const;
    float compute_subject_score_from_best_pairs(Array<int> const& query_face_ids,
                                                Array<int> const& target_face_ids) const;

    // Best matches (query-target matrices only); the outputs are assigned only when the whole operation
    // succeeds.
    void get_best_matching_subjects(Array<int> const& query_subject_ids, bool one_to_one,
                                    Array<int>& best_subject_ids, Array<float>& best_scores) const;
    void get_best_matching_subjects(Array<Array<int>> const& clusters, bool one_to_one,
                                    Array<int>& best_subject_ids, Array<float>& best_scores) const;
    // Representative face ids (self matrices only), subject by subject or cluster by cluster.
    Array<int> get_representative_objects(int count) const;
    Array<int> get_representative_objects(int count, Array<Array<int>> const& clusters) const;
    Array<int> select_representative_objects(int count, Array<int> const& face_ids) const;

    // The subject matrix of a self matrix (30.0 diagonal, mean scores, -30.0 for marked pairs) and its
    // clustering, one partition per level of row indexes.
    Sparse_Matrix compute_subject_matrix(Array<int> const& subject_ids) const;
    Array<Clusterer::log_level_t> cluster_subjects(Array<int> const& subject_ids) const;

    // The stored form: scores, id lists, transitive data and the clusterer's parameters; the recognizer is
    // stored by its type's name only. ERR_NULL_GALLERY without galleries.
    Data_Dictionary to_data_dictionary() const;
    // The same with both galleries' dictionary forms; a self matrix raises
    // ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX.
    Data_Dictionary to_data_dictionary_with_galleries() const;
    // Replaces the stored state by the dictionary's and takes a copy of the recognizer, whose type must be
    // the stored one (ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT). A stored form is outside input: score
    // ranges that differ from the id lists, a symmetry that differs from the self mark, or a level count
    // outside 10 to 64 raise ERR_INVALID_VALUE_TYPE, and nothing changes when reading fails.
    void read_raw(Data_Dictionary const& dictionary, Recognizer const* recognizer);

    bool is_self() const { return is_self_; }
    Gallery* query_gallery() const { return query_gallery_; }
    Gallery* target_gallery() const { return target_gallery_; }
    Recognizer const* recognizer() const { return recognizer_.get(); }
    Clusterer const& clusterer() const { return clusterer_; }
    Sparse_Matrix const& score_matrix() const { return score_matrix_; }
    Sparse_Matrix const& trans_score_matrix() const { return trans_score_matrix_; }
    Array<int> const& query_row_internal_id_list() const { return query_row_internal_id_list_; }
    Array<int> const& target_col_internal_id_list() const { return target_col_internal_id_list_; }
    bool use_trans_matching() const { return use_trans_matching_; }
    bool has_trans_data() const { return has_trans_data_; }

    // What updates sent to the recognizer since construction (or the last reset): every block, and the
    // cells they cover (rows x columns of each block).
    std::vector<compared_block_t> const& compared_blocks() const { return compared_blocks_; }
    std::int64_t compared_cells() const { return compared_cells_; }
    void reset_compared_cells() {
        compared_blocks_.clear();
        compared_cells_ = 0;
    }

    // The clusterer calls made for transitive matching and subject clustering.
    int cluster_runs() const { return cluster_runs_; }

  private:
    friend std::ostream& operator<<(std::ostream& os, Similarity_Matrix const& matrix);
    friend class Gallery;
    void attach_galleries(Gallery* query_gallery, Gallery* target_gallery) {
        query_gallery_ = query_gallery;
        target_gallery_ = target_gallery;
    }
    struct scores_view;

    bool comparable(Object const& a, Object const& b) const;
    float pair_score_in(Sparse_Matrix const& scores, int row, int column) const;
    void compute_block_into(Sparse_Matrix& scores, compared_block_t const& block);
    Sparse_Matrix trans_scores_for(Sparse_Matrix const& scores) const;
    Sparse_Matrix combined_subject_matrix_for(Sparse_Matrix const& scores,
                                              Array<int> const& query_subject_ids,
                                              Array<int> const& target_subject_ids) const;
    std::vector<int> positions_of(Gallery const& gallery, Array<int> const& face_ids) const;
    std::vector<std::vector<int>> subject_positions(Gallery const& gallery,
                                                    Array<int> const& subject_ids) const;

    bool is_self_ = false;
    Gallery* query_gallery_ = nullptr;
    Gallery* target_gallery_ = nullptr;
    Sparse_Matrix score_matrix_;
    Array<int> query_row_internal_id_list_;
    Array<int> target_col_internal_id_list_;
    std::shared_ptr<Recognizer const> recognizer_;
    Clusterer clusterer_;
    bool use_trans_matching_ = false;
    bool has_trans_data_ = false;
    Sparse_Matrix trans_score_matrix_;

    std::vector<compared_block_t> compared_blocks_;
    std::int64_t compared_cells_ = 0;
    mutable int cluster_runs_ = 0;
};

// The galleries, the score table (or "Similarity matrix is not up-to-date") and the transitive table when
// it exists. Raises ERR_NULL_GALLERY before writing anything.
std::ostream& operator<<(std::ostream& os, Similarity_Matrix const& matrix);
