#pragma once

// Classification_Matrix: the recognition scores between a classifier's exemplar faces (rows) and a
// gallery's faces (columns), kept so that classifying a grown gallery compares only its new faces.
//
// - Columns follow the gallery's internal ids at the last update; faces are appended with rising internal
//   ids that are never reused, so a surviving face keeps its scores and only faces after the last carried
//   one are compared. An update builds the new matrix aside and installs it with the id list at the end.
// - The exemplar gallery is held shared: a gallery's matrices may outlive the classifier cache, which is
//   emptied at finalisation. The gallery must outlive the matrix (it owns it).

#include <cstdint>
#include <memory>

#include "core/general/io/data_dictionary.hpp"
#include "core/types/array.hpp"
#include "core/types/sparse_matrix.hpp"

class Gallery;

class Classification_Matrix {
  public:
    Classification_Matrix() = default;
    Classification_Matrix(std::shared_ptr<Gallery const> exemplar_gallery, Gallery const* gallery);
    // The stored form; the galleries are set by the owner before update or get_score.
    explicit Classification_Matrix(Data_Dictionary const& dictionary);
    virtual ~Classification_Matrix() = default;

    Data_Dictionary to_data_dictionary() const;
    void set_galleries(std::shared_ptr<Gallery const> exemplar_gallery, Gallery const* gallery) {
        exemplar_gallery_ = std::move(exemplar_gallery);
        gallery_ = gallery;
    }

    bool is_current() const;
    void update();
    // Scores rows first_row..last_row against columns first_column..last_column into scores, with the
    // gallery's recognizer (both its flags off).
    void compute_scores(int first_row, int last_row, int first_column, int last_column,
                        Sparse_Matrix& scores) const;
    // ERR_KEY_NOT_FOUND in "get_index" for an id its gallery does not hold.
    float get_score(int exemplar_face_id, int gallery_face_id) const;

    std::shared_ptr<Gallery const> const& exemplar_gallery() const { return exemplar_gallery_; }
    Sparse_Matrix const& score_matrix() const { return score_matrix_; }
    Array<int> const& gallery_internal_id_list() const { return gallery_internal_id_list_; }
    // Columns computed by updates since construction.
    std::int64_t computed_columns() const { return computed_columns_; }

  private:
    Sparse_Matrix score_matrix_;
    std::shared_ptr<Gallery const> exemplar_gallery_;
    Gallery const* gallery_ = nullptr;
    Array<int> gallery_internal_id_list_;
    std::int64_t computed_columns_ = 0;
};
