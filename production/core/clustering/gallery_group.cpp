/*
 * Joins the subjects of several galleries in two stages and keeps the outcome until something
 * changes. Clustering first runs in each member and unites the members' clusters into combined
 * clusters, then copies representative faces into a level-two gallery whose subject numbers are
 * indices into the combined clusters. Clustering that gallery and expanding the indices gives the
 * result, and ranking goes the same way. The combined clusters, the level-two gallery and the face
 * counts share one numbering, so they have to be replaced together. Setters and edits only raise
 * the recluster flag, and the work waits for the next clustering or ranking call.
 */
#include "core/clustering/gallery_group.hpp"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognition-types.hpp"
#include "core/recognition/similarity_matrix.hpp"

namespace {

// A ranked list for a group of several members is always read from a clustering at this level,
// whatever level the last cluster call used.
constexpr int ranked_list_aggressiveness = 7;
// Given to the query subject itself, and to the subjects sharing its combined cluster when that
// cluster is not in the level-two gallery.
constexpr float query_subject_score = 30.0f;
constexpr int highest_aggressiveness = 10;

// Deletes a member only once the group has taken it: a shared pointer built before the append must not
// destroy the caller's gallery when the append fails.
struct member_release_t {
    // Stays false until the append has succeeded. The flag lives in the deleter held by the shared
    // control block, so setting it through one pointer holds for every copy.
    bool owned = false;
    void operator()(Gallery* gallery) const {
        if (owned) delete gallery;
    }
};

// Can be null, so the caller has to test the pointer before reading the type or the flag.
Recognizer const* recognizer_of(Gallery const& gallery) {
    return gallery.self_similarity_matrix().recognizer();
}

// Position of the first match, or -1 when the id is absent: in [4, 9, 2], id 9 gives 1 and id 5
// gives -1.
int index_of(Array_List<int> const& cluster, int id) {
    for (int k = 0; k < cluster.count(); ++k)
        if (cluster[k] == id) return k;
    return -1;
}

} // namespace

// The galleries made here are given the address of the group's own copy of the recognizer, not of
// the argument, so the argument may go away after construction.
Gallery_Group::Gallery_Group(Recognizer const& recognizer, int num_representative_faces, int straggler_cutoff,
                             int level_1_clustering_aggressiveness)
    : recognizer_(recognizer), num_representative_faces_(num_representative_faces),
      straggler_cutoff_(straggler_cutoff),
      level_1_clustering_aggressiveness_(level_1_clustering_aggressiveness),
      level_2_gallery_(new Gallery(&recognizer_)) {}

Gallery_Group::Gallery_Group(Data_Dictionary const& dictionary, Recognizer const& recognizer)
    : recognizer_(recognizer), num_representative_faces_(0), straggler_cutoff_(0),
      level_1_clustering_aggressiveness_(0) {
    // A dictionary without the key counts as stored with the flag off, so it loads only for a
    // recognizer whose flag is off too.
    bool stored_child_adjustment = false;
    if (dictionary.contains("child_adjustment")) {
        int flag = 0;
        dictionary.get("child_adjustment", flag);
        stored_child_adjustment = flag != 0;
    }
    // Both recognizer checks come before any gallery is read, so a mismatch raises before members
    // are built for the wrong recognizer.
    if (stored_child_adjustment != recognizer_.child_adjustment)
        VMK_RAISE_IN(ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT, "Gallery_Group");
    std::string name;
    dictionary.get("recognizer_name", name);
    if (name != to_string(recognizer_.type()))
        VMK_RAISE_IN(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, "Gallery_Group");

    dictionary.get("num_representative_faces", num_representative_faces_);
    dictionary.get("straggler_cutoff", straggler_cutoff_);
    dictionary.get("level_1_clustering_aggressiveness", level_1_clustering_aggressiveness_);
    // A stored aggressiveness selects a clustering level: one outside the levels is damage.
    if (level_1_clustering_aggressiveness_ < 0 || level_1_clustering_aggressiveness_ > highest_aggressiveness)
        VMK_RAISE_IN(ERR_INVALID_VALUE_TYPE, "Gallery_Group");

    Array<Data_Dictionary> members;
    dictionary.get("level_1_galleries", members);
    for (Data_Dictionary const& member : members) {
        int id = 0;
        member.get("id", id);
        Data_Dictionary stored;
        member.get("gallery", stored);
        // Members loaded here are made by the group itself, so the plain deleter is enough and no
        // release flag is needed.
        boost::shared_ptr<Gallery> gallery(new Gallery(stored, &recognizer_));
        level_1_galleries.append(id, gallery);
    }
    Data_Dictionary level_2;
    dictionary.get("level_2_gallery", level_2);
    level_2_gallery_.reset(new Gallery(level_2, &recognizer_));

    Data_Dictionary part;
    dictionary.get("subject_diffs", part);
    subject_diffs_ = Diff_List(part);
    part.clear();
    dictionary.get("combined_clusters", part);
    combined_clusters_ = Cluster_List(part);
    part.clear();
    dictionary.get("result_clusters", part);
    result_clusters_ = Cluster_List(part);

    // Level-two subjects name combined clusters; a ranked list or a clustering expands them by index.
    for (int subject : level_2_gallery_->get_subject_id_list())
        if (subject < 0 || subject >= combined_clusters_.count())
            VMK_RAISE_IN(ERR_INVALID_VALUE_TYPE, "Gallery_Group");

    // The flag and the last aggressiveness are restored with the clusters, so a loaded group can
    // return its stored result for that aggressiveness without work, provided no member carries a
    // change mark. The two work counters are not stored and start at 0.
    int flag = 0;
    dictionary.get("need_to_recluster", flag);
    need_to_recluster_ = flag != 0;
    dictionary.get("prev_level_2_aggressiveness", prev_level_2_aggressiveness_);
}

Gallery_Group::~Gallery_Group() = default;

void Gallery_Group::add_gallery(Gallery* gallery, int gallery_id) {
    if (gallery == nullptr) VMK_RAISE_IN(ERR_NULL_GALLERY, "add_gallery");
    Recognizer const* own = recognizer_of(*gallery);
    if (own == nullptr || own->type() != recognizer_.type())
        VMK_RAISE_IN(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, "add_gallery");
    if (own->child_adjustment != recognizer_.child_adjustment)
        VMK_RAISE_IN(ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT, "add_gallery");
    // Compares addresses, not ids. The same object under a second id would get a second, separate
    // reference count, and both would delete it.
    for (boost::shared_ptr<Gallery> const& member : level_1_galleries.values)
        if (member.get() == gallery) VMK_RAISE_IN(ERR_GALLERY_ALREADY_IN_GALLERY_GROUP, "add_gallery");
    // If the append raises, for instance for an id in use, held is destroyed with the flag still
    // false and the gallery stays with the caller. Once the append has returned, the flag is set
    // and the last pointer to go deletes the gallery.
    boost::shared_ptr<Gallery> held(gallery, member_release_t{});
    level_1_galleries.append(gallery_id, held);
    boost::get_deleter<member_release_t>(held)->owned = true;
    need_to_recluster_ = true;
}

void Gallery_Group::remove_gallery(int gallery_id) {
    if (!level_1_galleries.contains(gallery_id)) VMK_RAISE_IN(ERR_GALLERY_ID_NOT_FOUND, "remove_gallery");
    // The combined and result clusters go on naming the removed member's subjects until the next
    // rebuild.
    level_1_galleries.remove(gallery_id);
    need_to_recluster_ = true;
}

// The pointer is valid only while the gallery remains a member. Changes made through it do not
// touch the group's flag; cluster finds them by the member's own change mark.
Gallery* Gallery_Group::get_gallery(int gallery_id) const {
    if (!level_1_galleries.contains(gallery_id)) VMK_RAISE_IN(ERR_GALLERY_ID_NOT_FOUND, "get_gallery");
    return level_1_galleries.get(gallery_id).get();
}

Array<int> Gallery_Group::gallery_ids() const {
    Array<int> ids(level_1_galleries.count());
    for (int k = 0; k < ids.size(); ++k)
        ids[k] = level_1_galleries.keys[k];
    return ids;
}

void Gallery_Group::set_num_representative_faces(int value) {
    if (value == num_representative_faces_) return;
    num_representative_faces_ = value;
    need_to_recluster_ = true;
}

// The cutoff is used twice, in rebuild to keep small clusters out of level two and in
// cluster_level_2 to append them. Both must see the same value, otherwise a cluster could be
// reported twice or not at all, so a change forces a rebuild.
void Gallery_Group::set_straggler_cutoff(int value) {
    if (value == straggler_cutoff_) return;
    straggler_cutoff_ = value;
    need_to_recluster_ = true;
}

void Gallery_Group::set_level_1_clustering_aggressiveness(int value) {
    if (value == level_1_clustering_aggressiveness_) return;
    level_1_clustering_aggressiveness_ = value;
    need_to_recluster_ = true;
}

// A group diff acts on both levels: it is marked in the members during level one and carried over
// to the level-two gallery, so a level-two rerun alone would not pick it up.
void Gallery_Group::set_subject_diff(int a, int b) {
    subject_diffs_.set_diff(a, b);
    need_to_recluster_ = true;
}

void Gallery_Group::clear_subject_diff(int a, int b) {
    subject_diffs_.clear_diff(a, b);
    need_to_recluster_ = true;
}

void Gallery_Group::clear_all_subject_diffs() {
    subject_diffs_.clear();
    need_to_recluster_ = true;
}

Cluster_List Gallery_Group::level_1_cluster_list(Gallery& gallery) const {
    // The pairs are copied before any group diff is added, because afterwards the member's own
    // marks could not be told from the group's.
    Array<std::pair<int, int>> const own = Diff_List(gallery.subject_diffs()).get_diff_pairs();
    auto restore = [&gallery, &own] {
        gallery.clear_all_subject_diffs();
        for (auto const& [s, t] : own)
            gallery.set_subject_diff(s, t);
    };
    Array<Array<int>> clusters;
    try {
        // A diff counts only in a member that has both subjects. A pair split over two members is
        // left to level two.
        for (auto const& [s, t] : subject_diffs_.get_diff_pairs())
            if (gallery.subject_exists(s) && gallery.subject_exists(t)) gallery.set_subject_diff(s, t);
        clusters = gallery.cluster(level_1_clustering_aggressiveness_);
    } catch (...) {
        // The member's marks are put back on failure as well, or the group's diffs would remain in
        // the gallery as if they were its own.
        restore();
        throw;
    }
    restore();
    return Cluster_List(clusters);
}

// The existence test comes first because the listed subjects come from the whole group and many
// may be missing from this gallery.
int Gallery_Group::count_faces(Gallery const& gallery, Array<int> const& subject_ids) {
    int count = 0;
    for (int subject : subject_ids)
        if (gallery.subject_exists(subject)) count += gallery.get_object_ids_for_subject(subject).size();
    return count;
}

// Entry k belongs to combined cluster k. For a cluster [3, 8], a member with 2 faces of subject 3
// and another with 4 faces of 3 and 1 of 8 give 7.
Array<int> Gallery_Group::count_combined_faces() const {
    Array<int> counts(combined_clusters_.count());
    for (int k = 0; k < counts.size(); ++k) {
        Array<int> const subjects = combined_clusters_[k].to_array();
        int sum = 0;
        for (boost::shared_ptr<Gallery> const& member : level_1_galleries.values)
            sum += count_faces(*member, subjects);
        counts[k] = sum;
    }
    return counts;
}

// Linear search over the clusters. The index returned is also the subject id used in the level-two
// gallery, and -1 means the subject is in none.
int Gallery_Group::combined_cluster_of(int subject_id) const {
    for (int k = 0; k < combined_clusters_.count(); ++k)
        if (index_of(combined_clusters_[k], subject_id) >= 0) return k;
    return -1;
}

// Redoes level one and fills face_counts for the new combined clusters, ready for cluster_level_2.
// On an exception the old combined clusters and the old level-two gallery stay paired.
void Gallery_Group::rebuild(Array<int>& face_counts) {
    int const members = level_1_galleries.count();
    Array<Cluster_List> level_1(members);
    for (int m = 0; m < members; ++m)
        level_1[m] = level_1_cluster_list(*level_1_galleries.values[m]);
    // A shared subject id unites clusters across members: [1, 2] and [5] in one member with [2, 7]
    // in another give [1, 2, 7] and [5].
    Cluster_List combined;
    combined.combine(level_1);

    // Everything below reads the new combined clusters; the group's own ones change only at the end.
    Cluster_List const previous = combined_clusters_;
    // Set before the work below because count_combined_faces and combined_cluster_of read this
    // field. The catch block puts the previous clusters back.
    combined_clusters_ = combined;
    try {
        face_counts = count_combined_faces();
        Array<Array<int>> representatives(members);
        for (int m = 0; m < members; ++m) {
            Similarity_Matrix& self = level_1_galleries.values[m]->self_similarity_matrix();
            // Brings the member's scores up to date before its representatives are chosen from
            // that matrix.
            self.update_similarity_scores();
            representatives[m] =
                self.get_representative_objects(num_representative_faces_, level_1[m].to_array());
        }
        boost::shared_ptr<Gallery> level_2(new Gallery(&recognizer_));
        int next_face_id = 0;
        for (int m = 0; m < members; ++m) {
            Gallery const& member = *level_1_galleries.values[m];
            for (int face : representatives[m]) {
                // Level-two subjects are combined clusters, so faces of one subject from different
                // members land under the same k.
                int const k = combined_cluster_of(member.get_subject_id(face));
                // With a cutoff of 2, a cluster of 2 faces is left out and one of 3 goes in.
                if (k < 0 || face_counts[k] <= straggler_cutoff_) continue;
                // Face ids from different members may coincide, so the copies are numbered afresh
                // from 0 across all members.
                level_2->add_object(*member.object(face), k, next_face_id++);
            }
        }
        // Translates a pair of subject ids into combined cluster indices. The pair is dropped when
        // either cluster has no face in level two, as with a straggler, since there is nothing
        // there to mark.
        auto carry = [this, &level_2](int s, int t) {
            int const i = combined_cluster_of(s);
            int const j = combined_cluster_of(t);
            if (i >= 0 && j >= 0 && level_2->subject_exists(i) && level_2->subject_exists(j))
                level_2->set_subject_diff(i, j);
        };
        for (auto const& [s, t] : subject_diffs_.get_diff_pairs())
            carry(s, t);
        for (boost::shared_ptr<Gallery> const& member : level_1_galleries.values)
            for (auto const& [s, t] : Diff_List(member->subject_diffs()).get_diff_pairs())
                carry(s, t);
        // Last step that changes the group, so a failure anywhere above leaves the old gallery in
        // place.
        level_2_gallery_ = level_2;
    } catch (...) {
        combined_clusters_ = previous;
        throw;
    }
    ++rebuild_count_;
}

// Needs face_counts in the current combined numbering. With combined clusters [1, 4], [2], [9],
// counts 5, 3, 1 and cutoff 1, a level-two cluster [0, 1] becomes [1, 4, 2], and [9] is appended
// on its own.
void Gallery_Group::cluster_level_2(int aggressiveness, Array<int> const& face_counts) {
    Array<Array<int>> const level_2 = level_2_gallery_->cluster(aggressiveness);
    Cluster_List result;
    for (Array<int> const& cluster : level_2) {
        Cluster_List::cluster_t expanded;
        for (int k : cluster)
            for (int subject : combined_clusters_[k])
                expanded.append(subject);
        result.clusters.append(expanded);
    }
    for (int k = 0; k < combined_clusters_.count(); ++k)
        if (face_counts[k] <= straggler_cutoff_) result.clusters.append(combined_clusters_[k]);
    // Built in a local first, so an exception while clustering or expanding keeps the earlier
    // result.
    result_clusters_ = result;
    ++level_2_clustering_count_;
}

Array<Array<int>> Gallery_Group::cluster(int aggressiveness) {
    if (level_1_galleries.count() == 1) return level_1_galleries.values[0]->cluster(aggressiveness);

    // Edits made directly on a member leave the group's flag alone, so each member's mark is read
    // as well.
    bool rebuild_needed = need_to_recluster_;
    for (boost::shared_ptr<Gallery> const& member : level_1_galleries.values)
        if (member->multi_gallery_clustering_dirty()) rebuild_needed = true;
    // The flags change only once the whole clustering has succeeded, so that a failure leaves the same
    // work to do again.
    if (rebuild_needed || aggressiveness != prev_level_2_aggressiveness_) {
        Array<int> face_counts;
        if (rebuild_needed)
            rebuild(face_counts);
        else
            face_counts = count_combined_faces();
        // Without a rebuild the combined clusters are unchanged, so counting their faces again is
        // enough to sort out the stragglers.
        cluster_level_2(aggressiveness, face_counts);
    }
    prev_level_2_aggressiveness_ = aggressiveness;
    need_to_recluster_ = false;
    // Also clears marks that a member picked up while the rebuild was working on it, which would
    // otherwise force another rebuild on the next call.
    for (boost::shared_ptr<Gallery> const& member : level_1_galleries.values)
        member->set_multi_gallery_clustering_dirty(false);
    return result_clusters_.to_array();
}

void Gallery_Group::get_ranked_subject_list(int subject_id, int max_list_length, float threshold,
                                            Array<int>& ids, Array<float>& scores) {
    if (level_1_galleries.count() == 1) {
        level_1_galleries.values[0]->self_similarity_matrix().get_ranked_subject_list(
            subject_id, max_list_length, threshold, ids, scores);
        return;
    }
    // Brings combined clusters and level two up to date. It also replaces the stored result and
    // the last aggressiveness, so a following cluster call at another level reruns level two.
    cluster(ranked_list_aggressiveness);
    int const i = combined_cluster_of(subject_id);
    if (i < 0) VMK_RAISE_IN(ERR_SUBJECT_ID_NOT_FOUND, "get_ranked_subject_list");

    std::vector<int> result_ids;
    std::vector<float> result_scores;
    if (level_2_gallery_->subject_exists(i)) {
        Array<int> level_2_ids;
        Array<float> level_2_scores;
        level_2_gallery_->self_similarity_matrix().get_ranked_subject_list(i, max_list_length, threshold,
                                                                           level_2_ids, level_2_scores);
        for (int n = 0; n < level_2_ids.size(); ++n) {
            // Ends at the first score below the threshold instead of skipping it; later entries
            // are not looked at.
            if (level_2_scores[n] < threshold || int(result_ids.size()) >= max_list_length) break;
            // Each ranked index stands for a whole combined cluster, so all its subjects get the
            // same score. The length limit counts subjects, not clusters, and can cut a cluster
            // short.
            for (int subject : combined_clusters_[level_2_ids[n]]) {
                if (int(result_ids.size()) >= max_list_length) break;
                result_ids.push_back(subject);
                result_scores.push_back(level_2_scores[n]);
            }
        }
    } else {
        // A query without a level-two subject has nothing to be compared with there, so only the
        // subjects of its own combined cluster are listed.
        for (int subject : combined_clusters_[i]) {
            result_ids.push_back(subject);
            result_scores.push_back(query_subject_score);
        }
    }

    // One extra slot for the query, which goes first. It is skipped in the loop below so that it
    // appears once: query 1 with collected [4, 1, 2] gives [1, 4, 2], and n ends at 3.
    Array<int> out_ids(int(result_ids.size()) + 1);
    Array<float> out_scores(out_ids.size());
    out_ids[0] = subject_id;
    out_scores[0] = query_subject_score;
    int n = 1;
    for (std::size_t k = 0; k < result_ids.size(); ++k) {
        if (result_ids[k] == subject_id) continue;
        out_ids[n] = result_ids[k];
        out_scores[n] = result_scores[k];
        ++n;
    }
    // Copied to the exact length, since the working arrays have a spare slot when the query was
    // among the collected subjects.
    Array<int> final_ids(n);
    Array<float> final_scores(n);
    for (int k = 0; k < n; ++k) {
        final_ids[k] = out_ids[k];
        final_scores[k] = out_scores[k];
    }
    // On this path the caller's arrays are written only here, so an earlier exception leaves them
    // as they were.
    ids = final_ids;
    scores = final_scores;
}

Gallery_Group& Gallery_Group::add_object(Object const& face, int gallery_id, int subject_id, int face_id) {
    level_1_galleries.get(gallery_id)->add_object(face, subject_id, face_id);
    need_to_recluster_ = true;
    return *this;
}

void Gallery_Group::merge_subjects(int a, int b) {
    // Members with both subjects merge them first; the second loop then renames b in members that
    // still have it. With a = 1 and b = 2, a member holding only 2 ends up with subject 1, which
    // keeps the id the same across the group.
    for (boost::shared_ptr<Gallery> const& member : level_1_galleries.values)
        if (member->subject_exists(a) && member->subject_exists(b)) member->merge_subjects(a, b);
    for (boost::shared_ptr<Gallery> const& member : level_1_galleries.values)
        if (member->subject_exists(b)) member->change_subject_id(b, a);
    // The group's marks have to follow the rename, or diffs set against b would name a subject the
    // members no longer use.
    subject_diffs_.change_subject_id(b, a);
    need_to_recluster_ = true;
}

// The keys and the 0 or 1 form of the flags must match what the dictionary constructor reads.
Data_Dictionary Gallery_Group::to_data_dictionary() const {
    Data_Dictionary d;
    d.set("child_adjustment", recognizer_.child_adjustment ? 1 : 0);
    d.set("recognizer_name", to_string(recognizer_.type()));
    d.set("num_representative_faces", num_representative_faces_);
    d.set("straggler_cutoff", straggler_cutoff_);
    d.set("level_1_clustering_aggressiveness", level_1_clustering_aggressiveness_);
    Array<Data_Dictionary> members(level_1_galleries.count());
    for (int k = 0; k < members.size(); ++k) {
        members[k].set("id", level_1_galleries.keys[k]);
        members[k].set("gallery", level_1_galleries.values[k]->to_data_dictionary());
    }
    d.set("level_1_galleries", members);
    d.set("level_2_gallery", level_2_gallery_->to_data_dictionary());
    d.set("subject_diffs", subject_diffs_.to_data_dictionary());
    d.set("combined_clusters", combined_clusters_.to_data_dictionary());
    d.set("result_clusters", result_clusters_.to_data_dictionary());
    d.set("need_to_recluster", need_to_recluster_ ? 1 : 0);
    d.set("prev_level_2_aggressiveness", prev_level_2_aggressiveness_);
    return d;
}

std::ostream& operator<<(std::ostream& os, Gallery_Group const& group) {
    os << "num_representative_faces          : " << group.num_representative_faces_ << std::endl;
    os << "straggler_cutoff                  : " << group.straggler_cutoff_ << std::endl;
    os << "level_1_clustering_aggressiveness : " << group.level_1_clustering_aggressiveness_ << std::endl;
    os << std::endl << "Level 1 Galleries:" << std::endl;
    for (boost::shared_ptr<Gallery> const& member : group.level_1_galleries.values)
        os << *member << std::endl << std::endl;
    os << std::endl << "Level 2 Gallery:" << std::endl;
    // No null test is needed: both constructors set the level-two gallery, and rebuild only
    // replaces it with another one.
    os << *group.level_2_gallery_ << std::endl;
    os << std::endl << "Subject Diffs: " << group.subject_diffs_ << std::endl;
    return os;
}
