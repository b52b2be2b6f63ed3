/*
 * Scores the faces of a query gallery against those of a target gallery and answers questions
 * about faces, subjects and clusters from the stored result. The scores sit in a sparse matrix,
 * and two id lists record which face each row and column was computed for. An update compares
 * those lists with the galleries, copies the scores that still hold into a fresh matrix, lets the
 * recognizer fill the missing blocks, derives transitive scores if they are switched on, and
 * installs everything together. The public queries then check that the matrix is current, turn ids
 * into gallery positions and combine face scores into subject scores. A matrix whose two galleries
 * are the same object is a self matrix: symmetric, with 30.0 on its diagonal.
 */
#include "core/recognition/similarity_matrix.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <utility>

#include "core/classification/classifier.hpp"
#include "core/detection/detected_object.hpp"
#include "core/detection/object.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognition-types.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/recognition/src/matrix_update.hpp"
#include "core/recognition/src/subject_scores.hpp"

namespace {

// Ten levels have the indices 0 to 9, so trans_level below is the last of them. With fewer levels
// trans_scores_for would skip clustering altogether.
constexpr int log_levels = 10;
// The clustering cost depends on the recognizer type: the gallery constructor picks -0.5 for the
// two multi-pose types and 0.0 for the frontal one.
constexpr float multi_pose_min_cost = -0.5f;
constexpr float frontal_min_cost = 0.0f;
// The level transitive matching clusters at: the one aggressiveness 10 selects.
constexpr int trans_level = 9;

// The score of two subjects marked as different, and of a best match looked for in a target
// gallery without subjects.
constexpr float no_match_score = -30.0f;
// A marker rather than a score: the pair has no templates to compare. It is tested with ==, so
// code that reports such a pair must return exactly this constant, and the subject means leave it
// out instead of averaging -31 in.
constexpr float no_comparable_score = -31.0f;

template <class T> Array<T> to_typed_array(std::vector<T> const& values) {
    Array<T> result(int(values.size()));
    std::copy(values.begin(), values.end(), result.begin());
    return result;
}

// A linear scan. An empty list contains nothing, which get_ranked_subject_list uses when it has no
// marks to look at.
bool contains(Array<int> const& ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The quality by which representatives are picked once scores cannot tell: the tracked detection when the
// face is in a track, else its detection; the yaw is not checked.
float representative_quality(Object const& face) {
    Detected_Object const& d = face.tracked_object.track_id != -1 ? face.tracked_object : face.detection;
    return object_array_manipulation::compute_quality(d, {.max_abs_yaw = 36.0f,
                                                          .use_yaw_limit = false,
                                                          .min_size_level = -4.0f,
                                                          .size_weight = 0.5f,
                                                          .min_confidence = -1.0f,
                                                          .confidence_weight = 0.5f});
}

} // namespace

// The dictionary constructors delegate here and then have read_raw fill the members. The clusterer
// needs some level count and cost from the start; the stored values replace these.
Similarity_Matrix::Similarity_Matrix() : clusterer_(log_levels, multi_pose_min_cost) {}

// No face is compared here: the matrix starts without scores and update_similarity_scores fills
// it. The galleries are held by plain pointers, so they must outlive the matrix.
Similarity_Matrix::Similarity_Matrix(Recognizer const* recognizer, Gallery* query_gallery,
                                     Gallery* target_gallery)
    : is_self_(query_gallery == target_gallery), query_gallery_(query_gallery),
      target_gallery_(target_gallery), clusterer_(log_levels, multi_pose_min_cost) {
    // The gallery check comes first because the type check below dereferences both pointers.
    check_galleries();
    // The matrix keeps a copy of its own, so the caller's recognizer may go away or change without
    // affecting later updates.
    if (recognizer != nullptr) recognizer_ = std::make_shared<Recognizer const>(*recognizer);
    int const type = recognizer != nullptr ? recognizer->type() : TEMPLATE_TYPE_NONE;
    // A gallery's own recognizer is its self matrix's; the self matrix being built here is the gallery's.
    auto other_type = [&](Gallery const* gallery) {
        Recognizer const* own = gallery->self_similarity_matrix().recognizer();
        // A gallery whose self matrix has no recognizer counts as being of another type. A
        // query-target matrix therefore needs both galleries set up with the same recognizer type
        // beforehand, since transitive matching later mixes their self scores with the scores kept
        // here.
        return own == nullptr || own->type() != type;
    };
    if (!is_self_ && (other_type(query_gallery_) || other_type(target_gallery_)))
        ::raise_exception(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, "Similarity_Matrix", __FILE__, 120);
    switch (type) {
    case TEMPLATE_TYPE_FRONTAL_22_B:
        clusterer_ = Clusterer(log_levels, frontal_min_cost);
        break;
    case TEMPLATE_TYPE_MULTI_POSE4:
    case TEMPLATE_TYPE_FAST_MULTI_POSE4:
        clusterer_ = Clusterer(log_levels, multi_pose_min_cost);
        break;
    // A null recognizer has the type TEMPLATE_TYPE_NONE and ends here for a self matrix; for two
    // different galleries the check above has already refused it. A matrix built by this
    // constructor therefore has a recognizer, and an update can dereference it.
    default:
        ::raise_exception(ERR_UNIMPLEMENTED, "Similarity_Matrix", __FILE__, 134);
    }
}

Similarity_Matrix::~Similarity_Matrix() = default;

// Each gallery is described by its face count and the id of its last face alone, with -1 for an
// empty gallery, so the full id list need not be fetched for every query. The transitive flags
// take part too: switching the matching on clears has_trans_data_, and an update or
// compute_trans_scores sets it again.
bool Similarity_Matrix::is_current() const {
    auto side = [](Array<int> const& stored, Gallery const& gallery) {
        int const n = gallery.object_count();
        return matrix_update::side_current(stored, n, n > 0 ? gallery.object_at(n - 1).id : -1);
    };
    return matrix_update::is_current(side(query_row_internal_id_list_, *query_gallery_),
                                     side(target_col_internal_id_list_, *target_gallery_),
                                     use_trans_matching_, has_trans_data_);
}

// Both faces need at least one template and must carry the type of this matrix's recognizer. The
// sparse matrix cannot tell this itself: a cell that was not stored reads as the default score,
// whether the faces matched badly or could not be compared.
bool Similarity_Matrix::comparable(Object const& a, Object const& b) const {
    int const type = recognizer_ ? recognizer_->type() : TEMPLATE_TYPE_NONE;
    return a.templates.count() > 0 && b.templates.count() > 0 && a.template_type == type &&
           b.template_type == type;
}

// The order of the tests matters. The diagonal comes first, so a face without templates still
// scores 30.0 with itself. An incomparable pair then gives -31.0, and only after that is the cell
// read, which yields the default where nothing is stored.
float Similarity_Matrix::pair_score_in(Sparse_Matrix const& scores, int row, int column) const {
    if (is_self_ && row == column) return self_score;
    if (!comparable(query_gallery_->object_at(row), target_gallery_->object_at(column)))
        return no_comparable_score;
    return scores.get_value(row, column);
}

// Row and column are positions in the galleries as they are now, while the cell comes from the
// installed matrix. The two agree only while is_current holds, which is not tested here.
float Similarity_Matrix::get_pair_score(int row, int column, bool use_trans) const {
    return pair_score_in(use_trans ? trans_score_matrix_ : score_matrix_, row, column);
}

// ---------------------------------------------------------------------------------------------------------
// Dictionary forms

namespace {

// Transitive matching and aggressiveness 10 read level index 9; more than 64 levels is no clustering
// this library writes.
constexpr int min_stored_log_levels = trans_level + 1;
constexpr int max_stored_log_levels = 64;

// A stored score matrix must span exactly the stored rows and columns, with the self mark's symmetry, so
// that no later read or copy leaves its ranges.
bool spans(Sparse_Matrix const& scores, int rows, int columns, bool is_self) {
    // Ranges are inclusive, so 5 rows must be stored as {0, 4}. For a count of 0 any range whose
    // end lies before its start is accepted.
    auto fits = [](std::pair<int, int> range, int count) {
        return count == 0 ? range.second < range.first : range == std::pair<int, int>{0, count - 1};
    };
    if (!fits(scores.get_y_range(), rows) || !fits(scores.get_x_range(), columns)) return false;
    // Rows are the y range and columns the x range. Symmetry is compared only when there are
    // cells, as it means nothing for an empty matrix.
    return rows == 0 || columns == 0 || scores.is_symmetric() == is_self;
}

// Flags are written as integers by to_data_dictionary; any value but 0 reads as true.
bool nonzero(Data_Dictionary const& dictionary, char const* key) {
    int value = 0;
    dictionary.get(key, value);
    return value != 0;
}

// A gallery stored inside a matrix's dictionary; a missing entry (of the matrix or inside the gallery's
// form) means the gallery is not there.
std::unique_ptr<Gallery> read_gallery(Data_Dictionary const& dictionary, char const* key,
                                      Recognizer const* recognizer) {
    try {
        Data_Dictionary stored;
        dictionary.get(key, stored);
        return std::make_unique<Gallery>(stored, recognizer);
    } catch (Exception const& e) {
        // Only a missing key is translated. Other errors, such as a bad value inside the gallery's
        // form, go on to the caller unchanged.
        if (e.code() == ERR_KEY_NOT_FOUND) VMK_RAISE_IN(ERR_NULL_GALLERY, "Similarity_Matrix");
        throw;
    }
}

} // namespace

// This form leaves both gallery pointers null, so they have to be set before a method that
// dereferences them is called.
Similarity_Matrix::Similarity_Matrix(Data_Dictionary const& dictionary, Recognizer const* recognizer)
    : Similarity_Matrix() {
    read_raw(dictionary, recognizer);
}

Similarity_Matrix::Similarity_Matrix(Data_Dictionary const& dictionary, Recognizer const* recognizer,
                                     std::unique_ptr<Gallery>& query_gallery,
                                     std::unique_ptr<Gallery>& target_gallery)
    : Similarity_Matrix() {
    // read_raw must run before the galleries are read: it sets is_self_, which the next check
    // needs, and it resets both gallery pointers to null, which would undo the assignments below.
    read_raw(dictionary, recognizer);
    // A self matrix would hand the same gallery out twice, and its owner would free it twice.
    if (is_self_) VMK_RAISE_IN(ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX, "Similarity_Matrix");
    // Ownership goes to the caller's unique_ptr while the matrix keeps only the plain pointer, so
    // the caller must keep both galleries alive as long as the matrix is used.
    query_gallery = read_gallery(dictionary, "query_gallery", recognizer);
    query_gallery_ = query_gallery.get();
    target_gallery = read_gallery(dictionary, "target_gallery", recognizer);
    target_gallery_ = target_gallery.get();
}

// Writes the entries that read_raw expects, so a key changed here must be changed there too. The
// galleries themselves are not included.
Data_Dictionary Similarity_Matrix::to_data_dictionary() const {
    check_galleries();
    Data_Dictionary d;
    d.set("recognizer_name",
          to_string(recognizer_ ? recognizer_->type() : Recognition_Template_Type(TEMPLATE_TYPE_NONE)));
    d.set("self_similarity_matrix", int(is_self_));
    d.set("score_matrix", score_matrix_.to_data_dictionary());
    d.set("query_row_internal_id_list", query_row_internal_id_list_);
    // A self matrix has the same faces on both sides, and read_raw takes its columns from the row
    // list, so the second list is written only for two galleries.
    if (!is_self_) d.set("target_col_internal_id_list", target_col_internal_id_list_);
    d.set("use_trans_matching", int(use_trans_matching_));
    d.set("has_trans_data", int(has_trans_data_));
    // The matrix is written only when the flag says it holds data; read_raw asks for it under the
    // same condition.
    if (has_trans_data_) d.set("trans_score_matrix", trans_score_matrix_.to_data_dictionary());
    d.set("clusterer_n_log_levels", clusterer_.n_log_levels());
    d.set("clusterer_min_cost", clusterer_.min_cost());
    return d;
}

Data_Dictionary Similarity_Matrix::to_data_dictionary_with_galleries() const {
    check_galleries();
    // Self matrices are refused on writing because the constructor that reads this form refuses
    // them as well.
    if (is_self_) VMK_RAISE(ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX);
    Data_Dictionary d = to_data_dictionary();
    d.set("query_gallery", query_gallery_->to_data_dictionary());
    d.set("target_gallery", target_gallery_->to_data_dictionary());
    return d;
}

// Reads everything into locals, checks it, and only then assigns the members, so a missing entry
// or a bad value raises before the matrix has been touched.
void Similarity_Matrix::read_raw(Data_Dictionary const& dictionary, Recognizer const* recognizer) {
    std::string name;
    dictionary.get("recognizer_name", name);
    // The null test stands first so that type() is not called on a null pointer. The stored name
    // must equal the recognizer's type name, because scores of different types cannot be mixed in
    // one matrix.
    if (recognizer == nullptr || name != to_string(recognizer->type()))
        VMK_RAISE(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT);
    // Only the types that compare faces make a matrix that can be updated.
    switch (recognizer->type()) {
    case TEMPLATE_TYPE_FRONTAL_22_B:
    case TEMPLATE_TYPE_MULTI_POSE4:
    case TEMPLATE_TYPE_FAST_MULTI_POSE4:
        break;
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED);
    }

    bool const self = nonzero(dictionary, "self_similarity_matrix");
    Data_Dictionary stored;
    dictionary.get("score_matrix", stored);
    Sparse_Matrix scores = Sparse_Matrix::from_data_dictionary(stored);
    Array<int> rows, columns;
    dictionary.get("query_row_internal_id_list", rows);
    if (self)
        columns = rows;
    else
        dictionary.get("target_col_internal_id_list", columns);
    // The two flags are independent: the matching can be switched on while its scores are still to
    // be computed, as set_use_trans_matching leaves it.
    bool const use_trans = nonzero(dictionary, "use_trans_matching");
    bool const has_trans = nonzero(dictionary, "has_trans_data");
    Sparse_Matrix trans;
    if (has_trans) {
        Data_Dictionary stored_trans;
        dictionary.get("trans_score_matrix", stored_trans);
        trans = Sparse_Matrix::from_data_dictionary(stored_trans);
    }
    int n_log_levels = 0;
    float min_cost = 0.0f;
    dictionary.get("clusterer_n_log_levels", n_log_levels);
    dictionary.get("clusterer_min_cost", min_cost);

    // With 9 levels the highest index would be 8 and reading level 9 would run past the end, so 10
    // is the smallest count accepted and 64 the largest.
    if (n_log_levels < min_stored_log_levels || n_log_levels > max_stored_log_levels)
        VMK_RAISE(ERR_INVALID_VALUE_TYPE, "clusterer_n_log_levels out of range");
    // For 3 stored rows and 2 stored columns the ranges must be {0, 2} and {0, 1}. Later code uses
    // positions from the id lists as cell indices without checking them again.
    if (!spans(scores, rows.size(), columns.size(), self))
        VMK_RAISE(ERR_INVALID_VALUE_TYPE, "score_matrix does not span the stored faces");
    if (has_trans && !spans(trans, rows.size(), columns.size(), self))
        VMK_RAISE(ERR_INVALID_VALUE_TYPE, "trans_score_matrix does not span the stored faces");
    // A self matrix's diagonal is every face with itself, whatever was stored there.
    if (self) {
        for (int i = 0; i < columns.size(); ++i) {
            scores.set_value(i, i, self_score);
            if (has_trans) trans.set_value(i, i, self_score);
        }
    }

    // The copy is made before the first member is assigned, so a failed allocation leaves the
    // matrix as it was.
    auto copy = std::make_shared<Recognizer const>(*recognizer);
    is_self_ = self;
    query_gallery_ = nullptr;
    target_gallery_ = nullptr;
    score_matrix_ = scores;
    query_row_internal_id_list_ = rows;
    target_col_internal_id_list_ = columns;
    recognizer_ = std::move(copy);
    // The stored level count and cost are used here, not the constants that the gallery
    // constructor picks by recognizer type.
    clusterer_ = Clusterer(n_log_levels, min_cost);
    use_trans_matching_ = use_trans;
    has_trans_data_ = has_trans;
    trans_score_matrix_ = trans;
}

// ---------------------------------------------------------------------------------------------------------
// Update

void Similarity_Matrix::update_similarity_scores() {
    check_galleries();
    if (is_current()) return;
    // The child adjustment reads every face's child value, which classification gives each face with a
    // template of the recognizer's type.
    if (recognizer_->child_adjustment) {
        // This must come before the blocks are computed: compute_block_into reads the child value
        // of each face and falls back to the lowest float where a face has none.
        query_gallery_->classify(classifier_child);
        target_gallery_->classify(classifier_child);
    }

    // The lists are taken once and serve for sizing, for copying old scores and for the final
    // installation, so the matrix and its lists describe the same faces.
    Array<int> const rows = query_gallery_->get_internal_id_list();
    Array<int> const columns = target_gallery_->get_internal_id_list();
    // Built aside and installed together with the id lists, so that a failure leaves the old pair.
    Sparse_Matrix fresh = matrix_update::new_score_matrix(rows.size(), columns.size(), is_self_);
    // Old cells are found through the old id lists and placed by the new ones, so a face that has
    // moved to another position keeps its scores. What is returned tells missing_blocks which
    // areas still need the recognizer.
    matrix_update::survivors_t const survivors = matrix_update::copy_surviving(
        score_matrix_, query_row_internal_id_list_, target_col_internal_id_list_, rows, columns, fresh);
    for (matrix_update::block_t const& b :
         matrix_update::missing_blocks(is_self_, rows.size(), columns.size(), survivors))
        compute_block_into(fresh, {b.first_row, b.last_row, b.first_column, b.last_column, b.symmetric});
    // The transitive scores are derived from the fresh matrix, since score_matrix_ still holds the
    // old scores at this point. With the matching off, trans stays empty and replaces what was
    // there.
    Sparse_Matrix trans;
    if (use_trans_matching_) trans = trans_scores_for(fresh);

    score_matrix_ = fresh;
    trans_score_matrix_ = trans;
    has_trans_data_ = use_trans_matching_;
    query_row_internal_id_list_ = rows;
    target_col_internal_id_list_ = columns;
}

// Recomputes one block inside the installed matrix. The bounds are inclusive gallery positions.
// The id lists and the transitive scores are left alone, so this does not make an outdated matrix
// current.
void Similarity_Matrix::compute_block(int first_row, int last_row, int first_column, int last_column,
                                      bool symmetric) {
    // Cells of the block that the comparison leaves at the default lose an earlier value.
    for (int i = first_row; i <= last_row; ++i)
        for (int j = first_column; j <= last_column; ++j)
            score_matrix_.set_value(i, j, matrix_update::default_score);
    compute_block_into(score_matrix_, {first_row, last_row, first_column, last_column, symmetric});
}

// The update's blocks cover cells of a fresh matrix, which hold no value yet: only the scores stored in
// the block's own matrix are written.
void Similarity_Matrix::compute_block_into(Sparse_Matrix& scores, compared_block_t const& block) {
    // The bounds are inclusive: rows 5 to 7 are 3 rows.
    int const n_rows = block.last_row - block.first_row + 1;
    int const n_columns = block.last_column - block.first_column + 1;
    compared_blocks_.push_back(block);
    // One factor is widened before the multiplication because the product can exceed an int: 50000
    // x 50000 cells are 2.5 billion. The block list and this counter record the work done and do
    // not influence any score.
    compared_cells_ += std::int64_t(n_rows) * n_columns;

    // The block's matrix counts its cells from 0, whatever the block's place in the whole, and
    // takes the column range before the row range.
    Sparse_Matrix part({0, n_columns - 1}, {0, n_rows - 1}, block.symmetric, matrix_update::ignore_start,
                       matrix_update::ignore_end, matrix_update::default_score);
    Array<Object const*> query(n_rows), target(n_columns);
    for (int i = 0; i < n_rows; ++i)
        query[i] = &query_gallery_->object_at(block.first_row + i);
    for (int j = 0; j < n_columns; ++j)
        target[j] = &target_gallery_->object_at(block.first_column + j);
    // The symmetric flag is passed as is_self, which tells the recognizer that both lists hold the
    // same faces. A block may therefore be symmetric only if its row range equals its column
    // range.
    recognizer_->compute_similarity_scores(query, target, part, block.symmetric, true);
    // Only stored cells differ from the default, which the score matrix reads for the rest; adjusted, a
    // cell at the default stays below the threshold and is not stored either.
    if (!recognizer_->child_adjustment) {
        for (int i = 0; i < n_rows; ++i)
            for (auto it = part.row_begin(i); !it.at_end(); ++it) {
                auto const [j, value] = *it;
                // The offsets move the cell to its place in the whole matrix: in a block that
                // starts at row 10 and column 0, cell (2, 5) goes to (12, 5).
                scores.set_value(block.first_row + i, block.first_column + j, value);
            }
    } else {
        // A face without a child value gets the lowest float, so child_adjusted always receives a
        // number for both sides.
        auto child_value = [](Object const* face) {
            return has_classification_score(*face, classifier_child)
                       ? get_classification_score(*face, classifier_child)
                       : std::numeric_limits<float>::lowest();
        };
        // The child values are looked up once per face and not once per pair: a block of 1000 x
        // 1000 needs 2000 lookups instead of up to two million.
        std::vector<float> row_values(static_cast<std::size_t>(n_rows));
        std::vector<float> column_values(static_cast<std::size_t>(n_columns));
        for (int i = 0; i < n_rows; ++i)
            row_values[std::size_t(i)] = child_value(query[i]);
        for (int j = 0; j < n_columns; ++j)
            column_values[std::size_t(j)] = child_value(target[j]);
        for (int i = 0; i < n_rows; ++i)
            for (auto it = part.row_begin(i); !it.at_end(); ++it) {
                auto const [j, value] = *it;
                // A symmetric block starts on the diagonal: its pairs are the cells above it.
                if (block.symmetric && j <= i) continue;
                // An empty result means the adjusted score is not worth storing. The cell is then
                // left unwritten and reads as the default.
                std::optional<float> const kept = matrix_update::child_adjusted(
                    value, row_values[std::size_t(i)], column_values[std::size_t(j)]);
                if (kept) scores.set_value(block.first_row + i, block.first_column + j, *kept);
            }
    }
    // The adjusted branch skips the diagonal, so it is written here for both branches. One index
    // serves as row and column because a symmetric block starts on the diagonal.
    if (block.symmetric)
        for (int i = block.first_row; i <= block.last_row; ++i)
            scores.set_value(i, i, self_score);
}

// Setting the present value again changes nothing and keeps the computed scores. Switching on only
// notes that transitive scores are missing; the next update or compute_trans_scores supplies them.
// Switching off drops the stored ones.
void Similarity_Matrix::set_use_trans_matching(bool on) {
    if (on == use_trans_matching_) return;
    use_trans_matching_ = on;
    has_trans_data_ = false;
    if (!on) trans_score_matrix_ = Sparse_Matrix();
}

// Derives the scores from the installed matrix without comparing query faces with target faces
// again. With two galleries it also brings each gallery's own self matrix up to date, through
// combined_subject_matrix_for.
void Similarity_Matrix::compute_trans_scores() {
    if (!use_trans_matching_) return;
    trans_score_matrix_ = trans_scores_for(score_matrix_);
    has_trans_data_ = true;
}

// ---------------------------------------------------------------------------------------------------------
// Transitive matching

// The faces of a matrix as transitive matching reads them, over a given score matrix (the one an update is
// building, or the installed one).
struct Similarity_Matrix::scores_view : matrix_update::trans_faces {
    // The view holds references, so it must not outlive the matrix or the scores; it is created
    // for a single call each time.
    Similarity_Matrix const& m;
    Sparse_Matrix const& scores;
    // The number of query faces, which is also where target faces begin in combined positions.
    // With q = 5, position 3 is query face 3 and position 7 is target face 2. A self matrix has
    // one gallery and needs no offset.
    int q;

    scores_view(Similarity_Matrix const& matrix, Sparse_Matrix const& s)
        : m(matrix), scores(s), q(matrix.query_gallery_->object_count()) {}

    bool is_self() const override { return m.is_self_; }
    int query_count() const override { return m.is_self_ ? m.query_gallery_->object_count() : q; }

    // The gallery and its position of a combined position.
    std::pair<Gallery const*, int> face(int position) const {
        if (m.is_self_ || position < q) return {m.query_gallery_, position};
        return {m.target_gallery_, position - q};
    }

    // Subject ids are compared only within one gallery. Equal ids in two galleries say nothing
    // about each other, so a query face and a target face do not count as the same subject.
    bool same_subject(int a, int b) const override {
        auto const [ga, pa] = face(a);
        auto const [gb, pb] = face(b);
        return ga == gb &&
               ga->get_subject_id(ga->object_id_at(pa)) == gb->get_subject_id(gb->object_id_at(pb));
    }

    float cluster_pair_value(int a, int b) const override {
        if (m.is_self_) return m.pair_score_in(scores, a, b);
        auto const [ga, pa] = face(a);
        auto const [gb, pb] = face(b);
        if (ga == gb) {
            // Two faces of one gallery: that gallery's own self matrix knows them.
            Similarity_Matrix const& own = ga->self_similarity_matrix();
            // The plain scores are read here, not the transitive ones. The gallery's self matrix
            // has to be current by then; trans_scores_for sees to that by building the combined
            // subject matrix first.
            return own.pair_score_in(own.score_matrix_, pa, pb);
        }
        // Cells are addressed as query row and target column, so the pair is swapped when the
        // first face is the target one. With q = 5, positions 7 and 1 read row 1, column 2.
        return ga == m.query_gallery_ ? m.pair_score_in(scores, pa, pb) : m.pair_score_in(scores, pb, pa);
    }

    // Row and column are plain matrix positions here, not combined ones as in cluster_pair_value.
    float pair_score(int row, int column) const override { return m.pair_score_in(scores, row, column); }
};

// Clusters the subjects at trans_level, expands each cluster into the positions of its faces and
// passes these groups on to be turned into scores. The input scores are a parameter because an
// update calls this before its matrix is installed.
Sparse_Matrix Similarity_Matrix::trans_scores_for(Sparse_Matrix const& scores) const {
    std::vector<std::vector<int>> clusters;
    // Only a clusterer with the level can serve it; every matrix built here has ten.
    if (clusterer_.n_log_levels() > trans_level) {
        if (is_self_) {
            Array<int> const subjects = query_gallery_->get_subject_id_list();
            // Entry s holds the faces of subjects[s]. The clusterer returns such indices rather
            // than subject ids, so the two lists must keep the same order.
            auto const positions = subject_positions(*query_gallery_, subjects);
            Sparse_Matrix const subject_scores = subject_scores::subject_matrix(
                positions,
                [&](int a, int b, float& v) {
                    v = pair_score_in(scores, a, b);
                    return v != no_comparable_score;
                },
                [&] {
                    // Collects pairs of subjects marked as different, each pair once with the
                    // smaller index first. For subjects 4, 9 and 12, where 4 is marked against 12,
                    // the result is (0, 2).
                    std::vector<std::pair<int, int>> marked;
                    for (int i = 0; i < subjects.size(); ++i) {
                        Array<int> const diffs = query_gallery_->get_subject_diffs(subjects[i]);
                        for (int j = i + 1; j < subjects.size(); ++j)
                            if (contains(diffs, subjects[j])) marked.emplace_back(i, j);
                    }
                    return marked;
                }(),
                scores.ignore_range_start(), scores.ignore_range_end(), scores.default_value());
            ++cluster_runs_;
            auto const levels = clusterer_.cluster(subject_scores);
            for (Clusterer::cluster_t const& c : levels[trans_level]) {
                std::vector<int> members;
                for (int s : c)
                    for (int p : positions[s])
                        members.push_back(p);
                clusters.push_back(members);
            }
        } else {
            Array<int> const query_subjects = query_gallery_->get_subject_id_list();
            Array<int> const target_subjects = target_gallery_->get_subject_id_list();
            Sparse_Matrix const combined =
                combined_subject_matrix_for(scores, query_subjects, target_subjects);
            auto const query_positions = subject_positions(*query_gallery_, query_subjects);
            auto const target_positions = subject_positions(*target_gallery_, target_subjects);
            // Two offsets are in play: nq separates the subjects in the clusterer's indices, q the
            // faces in combined positions. With nq = 2 and q = 5, the cluster {1, 3} joins the
            // faces of query subject 1 with those of target subject 1, the latter shifted by 5.
            int const nq = query_subjects.size();
            int const q = query_gallery_->object_count();
            ++cluster_runs_;
            auto const levels = clusterer_.cluster(combined);
            for (Clusterer::cluster_t const& c : levels[trans_level]) {
                std::vector<int> members;
                bool has_query = false, has_target = false;
                for (int s : c) {
                    if (s < nq) {
                        has_query = true;
                        members.insert(members.end(), query_positions[s].begin(), query_positions[s].end());
                    } else {
                        has_target = true;
                        for (int p : target_positions[s - nq])
                            members.push_back(p + q);
                    }
                }
                // A cluster with faces of only one gallery covers no cell of this matrix, so its
                // members are dropped. It still takes its place in the list, as an empty group.
                if (!(has_query && has_target)) members.clear();
                clusters.push_back(members);
            }
        }
    }
    return matrix_update::trans_scores(scores, scores_view(*this, scores), clusters);
}

// Works on the installed scores. For two galleries the positions are combined ones, with target
// faces counted on from the number of query faces.
float Similarity_Matrix::compute_cluster_mean_score(std::vector<int> const& positions) const {
    return matrix_update::cluster_mean_score(scores_view(*this, score_matrix_), positions);
}

Sparse_Matrix Similarity_Matrix::compute_combined_subject_matrix(Array<int> const& query_subject_ids,
                                                                 Array<int> const& target_subject_ids) const {
    return combined_subject_matrix_for(score_matrix_, query_subject_ids, target_subject_ids);
}

Sparse_Matrix Similarity_Matrix::combined_subject_matrix_for(Sparse_Matrix const& scores,
                                                             Array<int> const& query_subject_ids,
                                                             Array<int> const& target_subject_ids) const {
    // Both self matrices must be current before the means below read them, so they are updated
    // here even though this method is const. The call returns at once for one that is already
    // current.
    query_gallery_->self_similarity_matrix().update_similarity_scores();
    target_gallery_->self_similarity_matrix().update_similarity_scores();
    int const nq = query_subject_ids.size();
    int const n = nq + target_subject_ids.size();
    auto const query_positions = subject_positions(*query_gallery_, query_subject_ids);
    auto const target_positions = subject_positions(*target_gallery_, target_subject_ids);
    auto own_value = [](Gallery const* gallery) {
        // The gallery pointer is captured by value because the inner lambda is used after
        // own_value has returned.
        return [gallery](int a, int b, float& v) {
            Similarity_Matrix const& own = gallery->self_similarity_matrix();
            v = own.pair_score_in(own.score_matrix_, a, b);
            return v != no_comparable_score;
        };
    };
    subject_scores::pair_value_fn const query_value = own_value(query_gallery_);
    subject_scores::pair_value_fn const target_value = own_value(target_gallery_);
    subject_scores::pair_value_fn const mixed_value = [&](int a, int b, float& v) {
        v = pair_score_in(scores, a, b);
        return v != no_comparable_score;
    };
    // Query subjects take the indices 0 to nq - 1 and target subjects follow. Without any subjects
    // the range is {0, -1}, which is empty.
    Sparse_Matrix m({0, n - 1}, {0, n - 1}, true, scores.ignore_range_start(), scores.ignore_range_end(),
                    scores.default_value());
    for (int i = 0; i < n; ++i) {
        // Only the cells above the diagonal are computed, as the matrix is symmetric: 4 subjects
        // need 6 means.
        m.set_value(i, i, self_score);
        for (int j = i + 1; j < n; ++j) {
            float v;
            // Since i is below j, j < nq means that both are query subjects and i >= nq that both
            // are target subjects; what remains is mixed. With nq = 2, (0, 1) is a query pair, (2,
            // 3) a target pair, and (1, 2) compares query subject 1 with target subject 0.
            if (j < nq)
                v = subject_scores::mean_score(query_positions[i], query_positions[j], query_value);
            else if (i >= nq)
                v = subject_scores::mean_score(target_positions[i - nq], target_positions[j - nq],
                                               target_value);
            else
                v = subject_scores::mean_score(query_positions[i], target_positions[j - nq], mixed_value);
            m.set_value(i, j, v);
        }
    }
    return m;
}

// Keeps the order and any duplicates of the ids, so a result index can be mapped back to its id.
// An id the gallery does not know raises from object_index.
std::vector<int> Similarity_Matrix::positions_of(Gallery const& gallery, Array<int> const& face_ids) const {
    std::vector<int> positions;
    positions.reserve(face_ids.size());
    for (int id : face_ids)
        positions.push_back(gallery.object_index(id));
    return positions;
}

// The outer list runs parallel to subject_ids, and a subject without faces gives an empty entry.
std::vector<std::vector<int>> Similarity_Matrix::subject_positions(Gallery const& gallery,
                                                                   Array<int> const& subject_ids) const {
    std::vector<std::vector<int>> positions;
    for (int s : subject_ids)
        positions.push_back(positions_of(gallery, gallery.get_object_ids_for_subject(s)));
    return positions;
}

// ---------------------------------------------------------------------------------------------------------
// Scores and ranked lists

float Similarity_Matrix::get_object_similarity_score(int query_face_id, int target_face_id) const {
    check_galleries();
    // The check is needed because positions are looked up in the galleries: after a face has been
    // added or removed, they might point at another face's cell.
    if (!is_current()) ::raise_exception(ERR_MATRIX_NOT_CURRENT, "get_score", __FILE__, 163);
    int row = 0, column = 0;
    try {
        row = query_gallery_->object_index(query_face_id);
        column = target_gallery_->object_index(target_face_id);
    } catch (Exception const& e) {
        // An unknown id on either side is reported as a missing object instead of a missing key;
        // other errors pass through.
        if (e.code() == ERR_KEY_NOT_FOUND)
            ::raise_exception(ERR_OBJECT_ID_NOT_FOUND, "get_score", __FILE__, 174);
        throw;
    }
    return get_pair_score(row, column, use_trans_matching_);
}

float Similarity_Matrix::get_subject_similarity_matrix_score(int query_subject_id,
                                                             int target_subject_id) const {
    check_galleries();
    if (!is_current())
        ::raise_exception(ERR_MATRIX_NOT_CURRENT, "get_subject_similarity_matrix_score", __FILE__, 217);
    // With two galleries, equal subject ids do not mean the same subject and no marks link the
    // sides, so the score is computed straight away.
    if (!is_self_) return compute_subject_score(query_subject_id, target_subject_id, use_trans_matching_);
    if (query_subject_id == target_subject_id) {
        // Without this test an unknown id compared with itself would be given a perfect score.
        if (!query_gallery_->subject_exists(query_subject_id))
            ::raise_exception(ERR_SUBJECT_ID_NOT_FOUND, "get_subject_similarity_matrix_score", __FILE__, 225);
        return self_score;
    }
    // A mark takes precedence over the faces: subjects marked as different score -30.0 however
    // alike they look.
    if (contains(query_gallery_->get_subject_diffs(query_subject_id), target_subject_id))
        return no_match_score;
    return compute_subject_score(query_subject_id, target_subject_id, use_trans_matching_);
}

// The mean over the comparable face pairs. Two faces against two with the values 1, 2, 3 and one
// incomparable pair give 6 / 3 = 2. If no pair can be compared, the result is -31.0, which also
// avoids dividing by zero.
float Similarity_Matrix::compute_subject_score(int query_subject_id, int target_subject_id,
                                               bool use_trans) const {
    Array<int> const query_ids = query_gallery_->get_object_ids_for_subject(query_subject_id);
    Array<int> const target_ids = target_gallery_->get_object_ids_for_subject(target_subject_id);
    std::vector<int> const rows = positions_of(*query_gallery_, query_ids);
    std::vector<int> const columns = positions_of(*target_gallery_, target_ids);
    if (rows.empty()) return no_comparable_score;
    float sum = 0.0f;
    int count = 0;
    for (int r : rows)
        for (int c : columns) {
            float const v = get_pair_score(r, c, use_trans);
            if (v == no_comparable_score) continue;
            sum += v;
            ++count;
        }
    return count == 0 ? no_comparable_score : sum / float(count);
}

// Unlike compute_subject_score, this hands the comparable values to best_pairs, which is set up
// with the two face counts and gives the mean. Ranked lists and best matches use this score, so it
// can differ from the one get_subject_similarity_matrix_score returns.
float Similarity_Matrix::compute_subject_score_from_best_pairs(Array<int> const& query_face_ids,
                                                               Array<int> const& target_face_ids) const {
    std::vector<int> const columns = positions_of(*target_gallery_, target_face_ids);
    std::vector<int> const rows = positions_of(*query_gallery_, query_face_ids);
    subject_scores::best_pairs best(int(rows.size()), int(columns.size()));
    for (int r : rows)
        for (int c : columns) {
            float const v = get_pair_score(r, c, use_trans_matching_);
            if (v != no_comparable_score) best.add(v);
        }
    return best.mean();
}

void Similarity_Matrix::get_ranked_subject_list(int query_subject_id, int max_count, float min_score,
                                                Array<int>& subject_ids, Array<float>& scores) const {
    check_galleries();
    if (!is_current()) ::raise_exception(ERR_MATRIX_NOT_CURRENT, "get_ranked_subject_list", __FILE__, 471);
    // The return comes after the gallery and currentness checks but before the query subject is
    // looked up. Both outputs are emptied so that no earlier content remains.
    if (max_count < 1) {
        subject_ids = Array<int>();
        scores = Array<float>();
        return;
    }
    Array<int> const query_ids = query_gallery_->get_object_ids_for_subject(query_subject_id);
    // Marks link subjects of one gallery, so only a self matrix has any to consider.
    Array<int> const marked = is_self_ ? query_gallery_->get_subject_diffs(query_subject_id) : Array<int>();
    Array<int> const targets = target_gallery_->get_subject_id_list();
    Array<float> candidates(targets.size());
    for (int k = 0; k < targets.size(); ++k) {
        int const t = targets[k];
        // The query subject itself remains a candidate, with 30.0, and is not left out of the
        // list. Each candidates[k] belongs to targets[k].
        if (is_self_ && t == query_subject_id)
            candidates[k] = self_score;
        else if (contains(marked, t))
            candidates[k] = no_match_score;
        else
            candidates[k] = compute_subject_score_from_best_pairs(
                query_ids, target_gallery_->get_object_ids_for_subject(t));
    }
    subject_scores::rank(targets, candidates, max_count, min_score, subject_ids, scores);
}

// ---------------------------------------------------------------------------------------------------------
// Best matches, representatives and subject clustering

void Similarity_Matrix::get_best_matching_subjects(Array<int> const& query_subject_ids, bool one_to_one,
                                                   Array<int>& best_subject_ids,
                                                   Array<float>& best_scores) const {
    // Each subject becomes a cluster of one, so both forms share the same checks and scoring.
    Array<Array<int>> clusters(query_subject_ids.size());
    for (int k = 0; k < clusters.size(); ++k) {
        clusters[k] = Array<int>(1);
        clusters[k][0] = query_subject_ids[k];
    }
    get_best_matching_subjects(clusters, one_to_one, best_subject_ids, best_scores);
}

void Similarity_Matrix::get_best_matching_subjects(Array<Array<int>> const& clusters, bool one_to_one,
                                                   Array<int>& best_subject_ids,
                                                   Array<float>& best_scores) const {
    check_galleries();
    if (is_self_) VMK_RAISE(ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX);
    if (!is_current()) VMK_RAISE(ERR_MATRIX_NOT_CURRENT);
    if (clusters.size() == 0) {
        best_subject_ids = Array<int>();
        best_scores = Array<float>();
        return;
    }
    Array<int> const targets = target_gallery_->get_subject_id_list();
    // With nothing to match against, each cluster gets the id -1 and the score -30.0, so the
    // outputs still have one entry per cluster.
    if (targets.size() == 0) {
        Array<int> ids(clusters.size());
        Array<float> scores(clusters.size());
        ids.fill(-1);
        scores.fill(no_match_score);
        best_subject_ids = ids;
        best_scores = scores;
        return;
    }
    // Rows are the clusters and columns the target subjects, both by index; targets turns a column
    // back into a subject id.
    Sparse_Matrix working({0, targets.size() - 1}, {0, clusters.size() - 1}, false,
                          score_matrix_.ignore_range_start(), score_matrix_.ignore_range_end(),
                          score_matrix_.default_value());
    for (int i = 0; i < clusters.size(); ++i) {
        if (clusters[i].size() == 0) VMK_RAISE(ERR_INVALID_CLUSTER_LIST);
        // The faces of all subjects in the cluster are pooled, so the best pairs are chosen across
        // the whole cluster instead of averaging the scores of its subjects.
        std::vector<int> query_ids;
        for (int s : clusters[i])
            for (int f : query_gallery_->get_object_ids_for_subject(s))
                query_ids.push_back(f);
        Array<int> const query = to_typed_array(query_ids);
        for (int j = 0; j < targets.size(); ++j)
            working.set_value(i, j,
                              compute_subject_score_from_best_pairs(
                                  query, target_gallery_->get_object_ids_for_subject(targets[j])));
    }
    // The outputs are written only here and in the early returns above, so an error raised while
    // scoring leaves the caller's arrays as they were.
    subject_scores::best_matches(working, targets, one_to_one, best_subject_ids, best_scores);
}

namespace {

// A subject's (or cluster's) faces of a self matrix, as representative selection reads them.
struct representative_faces : subject_scores::face_pairs {
    // Both lists run in parallel and are indexed by the local face number that the selection uses:
    // the record for templates and quality, the gallery position for scores.
    std::vector<Object const*> faces;
    std::vector<int> positions;
    std::function<float(int, int)> pair_score;

    int count() const override { return int(faces.size()); }
    bool pair_value(int a, int b, float& value) const override {
        value = pair_score(positions[a], positions[b]);
        return value != no_comparable_score;
    }
    bool has_templates(int face) const override { return faces[face]->templates.count() > 0; }
    float quality(int face) const override { return representative_quality(*faces[face]); }
};

} // namespace

Array<int> Similarity_Matrix::select_representative_objects(int count, Array<int> const& face_ids) const {
    representative_faces faces;
    faces.positions = positions_of(*query_gallery_, face_ids);
    for (int p : faces.positions)
        faces.faces.push_back(&query_gallery_->object_at(p));
    // Representatives are chosen by the plain scores even when transitive matching is on.
    faces.pair_score = [this](int a, int b) { return get_pair_score(a, b, false); };
    std::vector<int> chosen;
    // The selection returns indices into the local list, which has the order of face_ids, so the
    // same index gives the face id.
    for (int k : subject_scores::select_representatives(faces, count))
        chosen.push_back(face_ids[k]);
    return to_typed_array(chosen);
}

// The choices for each subject are appended in the order of the subject list. Nothing in the
// result marks where one subject ends and the next begins.
Array<int> Similarity_Matrix::get_representative_objects(int count) const {
    check_galleries();
    if (!is_self_) VMK_RAISE(ERR_REQUIRES_SELF_SIMILARITY_MATRIX);
    if (!is_current()) VMK_RAISE(ERR_MATRIX_NOT_CURRENT);
    std::vector<int> result;
    if (count < 1) return Array<int>();
    for (int s : query_gallery_->get_subject_id_list())
        for (int f : select_representative_objects(count, query_gallery_->get_object_ids_for_subject(s)))
            result.push_back(f);
    return to_typed_array(result);
}

Array<int> Similarity_Matrix::get_representative_objects(int count, Array<Array<int>> const& clusters) const {
    check_galleries();
    if (!is_self_) VMK_RAISE(ERR_REQUIRES_SELF_SIMILARITY_MATRIX);
    if (!is_current()) VMK_RAISE(ERR_MATRIX_NOT_CURRENT);
    std::vector<int> result;
    if (count < 1) return Array<int>();
    for (Array<int> const& cluster : clusters) {
        // The faces of the whole cluster compete together, so count applies to each cluster and
        // not to each subject in it.
        std::vector<int> faces;
        for (int s : cluster)
            for (int f : query_gallery_->get_object_ids_for_subject(s))
                faces.push_back(f);
        for (int f : select_representative_objects(count, to_typed_array(faces)))
            result.push_back(f);
    }
    return to_typed_array(result);
}

// Rows and columns are indices into subject_ids. The values come from the installed plain scores,
// and pairs marked as different are passed along as index pairs.
Sparse_Matrix Similarity_Matrix::compute_subject_matrix(Array<int> const& subject_ids) const {
    auto const positions = subject_positions(*query_gallery_, subject_ids);
    std::vector<std::pair<int, int>> marked;
    for (int i = 0; i < subject_ids.size(); ++i) {
        Array<int> const diffs = query_gallery_->get_subject_diffs(subject_ids[i]);
        for (int j = i + 1; j < subject_ids.size(); ++j)
            if (contains(diffs, subject_ids[j])) marked.emplace_back(i, j);
    }
    return subject_scores::subject_matrix(
        positions,
        [this](int a, int b, float& v) {
            v = get_pair_score(a, b, false);
            return v != no_comparable_score;
        },
        marked, score_matrix_.ignore_range_start(), score_matrix_.ignore_range_end(),
        score_matrix_.default_value());
}

// Returns the clusters of all levels and leaves the choice of one to the caller. Their members are
// indices into subject_ids, not subject ids.
Array<Clusterer::log_level_t> Similarity_Matrix::cluster_subjects(Array<int> const& subject_ids) const {
    Sparse_Matrix const subjects = compute_subject_matrix(subject_ids);
    ++cluster_runs_;
    return clusterer_.cluster(subjects);
}

// ---------------------------------------------------------------------------------------------------------
// Printing

std::ostream& operator<<(std::ostream& os, Similarity_Matrix const& m) {
    m.check_galleries();
    if (m.is_self_) {
        os << "\n" << *m.query_gallery_ << "\n";
    } else {
        os << "\n"
           << "Query Gallery:\n"
           << *m.query_gallery_ << "\n"
           << "\n"
           << "Target Gallery:\n"
           << *m.target_gallery_ << "\n";
    }
    Array<int> const row_ids = m.query_gallery_->get_object_id_list();
    Array<int> const column_ids = m.target_gallery_->get_object_id_list();
    // Follows the rules of pair_score_in: the diagonal is shown in a self matrix, other cells only
    // if both faces can be compared. The table can thus tell an incomparable pair from one at the
    // default score.
    auto shown = [&m](int row, int column) {
        return (m.is_self_ && row == column) ||
               m.comparable(m.query_gallery_->object_at(row), m.target_gallery_->object_at(column));
    };
    os << "Score matrix:\n";
    // An outdated matrix gets a note instead of a table, because the ids come from the galleries
    // as they are now and could label the wrong cells.
    if (!m.is_current())
        os << "Similarity matrix is not up-to-date\n";
    else
        subject_scores::print_score_table(os, m.score_matrix_, row_ids, column_ids, shown);
    os << "\n";
    if (m.has_trans_data_) {
        os << "Trans score matrix:\n";
        subject_scores::print_score_table(os, m.trans_score_matrix_, row_ids, column_ids, shown);
    }
    return os;
}
