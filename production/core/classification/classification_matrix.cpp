/*
 * Keeps a table of exemplar-against-face scores in step with a gallery that gains and loses faces.
 * update() returns at once if is_current() holds; otherwise it copies the surviving columns into a
 * fresh matrix, and compute_scores() has the gallery's recognizer fill the rest. get_score() then
 * reads by object id. The matrix and the id list describe the same columns, so they must change
 * together, and update() has to run after a gallery change before scores are read.
 */
#include "core/classification/classification_matrix.hpp"

#include "core/detection/object.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognizer.hpp"

namespace {

// Every computed score is stored, 0.0 included: the ignore range starts above its end.
Sparse_Matrix new_scores(int rows, int columns) {
    // The x range (columns) comes first here, while set_value and get_value take the row first.
    return Sparse_Matrix({0, columns - 1}, {0, rows - 1}, false, 0.0f, -2.0f, 0.0f);
}

} // namespace

Classification_Matrix::Classification_Matrix(std::shared_ptr<Gallery const> exemplar_gallery,
                                             Gallery const* gallery)
    : exemplar_gallery_(std::move(exemplar_gallery)), gallery_(gallery) {}

Classification_Matrix::Classification_Matrix(Data_Dictionary const& dictionary) {
    Data_Dictionary stored;
    dictionary.get("score_matrix", stored);
    Sparse_Matrix scores = Sparse_Matrix::from_data_dictionary(stored);
    Array<int> ids;
    dictionary.get("gallery_internal_id_list", ids);
    score_matrix_ = scores;
    gallery_internal_id_list_ = ids;
}

Data_Dictionary Classification_Matrix::to_data_dictionary() const {
    Data_Dictionary d;
    d.set("score_matrix", score_matrix_.to_data_dictionary());
    d.set("gallery_internal_id_list", gallery_internal_id_list_);
    return d;
}

bool Classification_Matrix::is_current() const {
    int const n = gallery_->object_count();
    if (gallery_internal_id_list_.size() != n) return false;
    // With rising ids, the count and the last id are enough: removing one face and adding another
    // keeps the count but changes the last id. Changes to the exemplar gallery are not noticed
    // here.
    return n == 0 || gallery_internal_id_list_[n - 1] == gallery_->object_at(n - 1).id;
}

void Classification_Matrix::update() {
    if (is_current()) return;
    Array<int> const ids = gallery_->get_internal_id_list();
    int const rows = exemplar_gallery_->object_count();
    int const n = ids.size();
    Sparse_Matrix fresh = new_scores(rows, n);
    // Columns carry over while the present ids occur, in order, among the old ones; the old columns lie
    // within the old matrix only when its column range matches the old list.
    Array<int> const& old_ids = gallery_internal_id_list_;
    bool const old_fits = score_matrix_.get_x_range() == std::pair<int, int>{0, old_ids.size() - 1} &&
                          score_matrix_.get_y_range() == std::pair<int, int>{0, rows - 1};
    int carried = 0;
    if (old_fits) {
        // With old ids 3, 4, 5 and new ids 3, 5, 8, old column 0 goes to 0, id 4 is passed over,
        // old column 2 goes to 1, and only column 2 is left to compute.
        for (int k = 0; k < old_ids.size() && carried < n; ++k)
            if (old_ids[k] == ids[carried]) {
                for (int j = 0; j < rows; ++j)
                    fresh.set_value(j, carried, score_matrix_.get_value(j, k));
                ++carried;
            }
        if (rows == 0) carried = 0;
    }
    if (rows > 0 && carried < n) compute_scores(0, rows - 1, carried, n - 1, fresh);
    computed_columns_ += rows > 0 ? n - carried : 0;
    // Replaced only after the scoring, so an exception from the recognizer leaves the old matrix
    // with its matching ids.
    score_matrix_ = fresh;
    gallery_internal_id_list_ = ids;
}

void Classification_Matrix::compute_scores(int first_row, int last_row, int first_column, int last_column,
                                           Sparse_Matrix& scores) const {
    int const n_rows = last_row - first_row + 1, n_columns = last_column - first_column + 1;
    if (n_rows <= 0 || n_columns <= 0) return;
    Array<Object const*> exemplars(n_rows), faces(n_columns);
    for (int i = 0; i < n_rows; ++i)
        exemplars[i] = &exemplar_gallery_->object_at(first_row + i);
    for (int j = 0; j < n_columns; ++j)
        faces[j] = &gallery_->object_at(first_column + j);
    // The recognizer fills a block counted from zero, which is then shifted into place: for
    // columns 5 to 6, block column 0 lands in column 5.
    Sparse_Matrix part = new_scores(n_rows, n_columns);
    gallery_->self_similarity_matrix().recognizer()->compute_similarity_scores(exemplars, faces, part, false,
                                                                               false);
    for (int i = 0; i < n_rows; ++i)
        for (int j = 0; j < n_columns; ++j)
            scores.set_value(first_row + i, first_column + j, part.get_value(i, j));
}

float Classification_Matrix::get_score(int exemplar_face_id, int gallery_face_id) const {
    int const row = exemplar_gallery_->object_index(exemplar_face_id);
    // This is the face's position now, not at the last update: once the face at index 2 is
    // removed, its successor takes index 2, where an old matrix still holds the removed face.
    int const column = gallery_->object_index(gallery_face_id);
    return score_matrix_.get_value(row, column);
}
