#pragma once

// Gallery_Group: clusters the faces of several galleries in two levels without comparing every face of
// every member with every other.
//
// - Level one: each member gallery is clustered on its own (its own self matrix) at the level-one
//   aggressiveness, with the group's subject diffs marked in it for the call only. Subject ids form one id
//   space across the group: the members' clusters are united through shared ids into combined clusters.
// - Level two: up to num_representative_faces faces of every level-one cluster are copied into a small
//   gallery whose subject k is combined cluster k; its clustering names combined clusters that are one
//   person. Combined clusters with at most straggler_cutoff faces (stragglers) stay out of it and are
//   reported as clusters of their own, after the others.
// - The group owns its members. A failed add_gallery leaves the gallery with the caller.
// - A group with exactly one member clusters and ranks exactly as that gallery does, and then changes
//   nothing of its own state.
// - Level one is redone only when something changed (a member's change mark, a setting, a member, a
//   group diff); another aggressiveness with nothing changed reruns level two only, and the last one
//   again costs nothing.
// - One thread at a time; no lock.

#include <iosfwd>

#include <boost/shared_ptr.hpp>

#include "core/clustering/cluster_list.hpp"
#include "core/general/io/data_dictionary.hpp"
#include "core/recognition/diff_list.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/types/array.hpp"
#include "core/types/array_hash.hpp"

class Gallery;
class Object;

class Gallery_Group {
  public:
    Gallery_Group(Recognizer const& recognizer, int num_representative_faces, int straggler_cutoff,
                  int level_1_clustering_aggressiveness);
    // From the dictionary form (stored bytes: outside input) for the given recognizer. Raises
    // ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT for another stored recognizer type,
    // ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT for another child-adjustment flag, the getters' errors, and
    // ERR_INVALID_VALUE_TYPE for a level-one aggressiveness outside 0 to 10 or a level-two subject that is
    // no combined cluster.
    Gallery_Group(Data_Dictionary const& dictionary, Recognizer const& recognizer);
    Gallery_Group(Gallery_Group const&) = delete;
    Gallery_Group& operator=(Gallery_Group const&) = delete;
    virtual ~Gallery_Group();

    // Takes ownership of the gallery once it is a member; on any failure the caller keeps it and the group
    // is unchanged. Checks: recognizer type (ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT), child-adjustment
    // flag (ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT), the same object already a member
    // (ERR_GALLERY_ALREADY_IN_GALLERY_GROUP), the id in use (ERR_REQUIRES_UNIQ_KEY).
    void add_gallery(Gallery* gallery, int gallery_id);
    // Destroys the member. ERR_GALLERY_ID_NOT_FOUND.
    void remove_gallery(int gallery_id);
    // The member, still owned by the group. ERR_GALLERY_ID_NOT_FOUND.
    Gallery* get_gallery(int gallery_id) const;
    int gallery_count() const { return level_1_galleries.count(); }
    // In member order.
    Array<int> gallery_ids() const;

    // A value equal to the stored one changes nothing; no range checks.
    void set_num_representative_faces(int value);
    void set_straggler_cutoff(int value);
    void set_level_1_clustering_aggressiveness(int value);
    int num_representative_faces() const { return num_representative_faces_; }
    int straggler_cutoff() const { return straggler_cutoff_; }
    int level_1_clustering_aggressiveness() const { return level_1_clustering_aggressiveness_; }

    // Group-wide marks; each call asks for a rebuild, also when it changes no pair. Subjects are not
    // looked up.
    void set_subject_diff(int a, int b);
    void clear_subject_diff(int a, int b);
    void clear_all_subject_diffs();
    Diff_List const& subject_diffs() const { return subject_diffs_; }

    // Clusters of subject ids (aggressiveness 0 to 10 as for a gallery). The arrays view the stored
    // result. A failure leaves the group asking for the same work again.
    Array<Array<int>> cluster(int aggressiveness);
    // The query subject first at 30.0, then the subjects of the clusters ranked for it across the group.
    // ERR_SUBJECT_ID_NOT_FOUND for a subject in no combined cluster.
    void get_ranked_subject_list(int subject_id, int max_list_length, float threshold, Array<int>& ids,
                                 Array<float>& scores);

    // Adds a copy of the face to the member gallery_id (ERR_KEY_NOT_FOUND for no such member).
    Gallery_Group& add_object(Object const& face, int gallery_id, int subject_id, int face_id);
    // Merges subject b into subject a in every member and in the group's marks.
    void merge_subjects(int a, int b);
    // The faces of the listed subjects in the gallery; absent subjects count 0.
    static int count_faces(Gallery const& gallery, Array<int> const& subject_ids);

    Data_Dictionary to_data_dictionary() const;

    Recognizer const& recognizer() const { return recognizer_; }
    Gallery const& level_2_gallery() const { return *level_2_gallery_; }
    Cluster_List const& combined_clusters() const { return combined_clusters_; }
    Cluster_List const& result_clusters() const { return result_clusters_; }
    bool need_to_recluster() const { return need_to_recluster_; }
    int prev_level_2_aggressiveness() const { return prev_level_2_aggressiveness_; }
    // Work done so far: level-one rebuilds and level-two clusterings.
    int rebuild_count() const { return rebuild_count_; }
    int level_2_clustering_count() const { return level_2_clustering_count_; }

    // The members in member order, keyed by gallery id.
    array_hash<boost::shared_ptr<Gallery>> level_1_galleries;

  private:
    friend std::ostream& operator<<(std::ostream& os, Gallery_Group const& group);

    Cluster_List level_1_cluster_list(Gallery& gallery) const;
    Array<int> count_combined_faces() const;
    void rebuild(Array<int>& face_counts);
    void cluster_level_2(int aggressiveness, Array<int> const& face_counts);
    int combined_cluster_of(int subject_id) const;

    Recognizer recognizer_;
    int num_representative_faces_;
    int straggler_cutoff_;
    int level_1_clustering_aggressiveness_;
    boost::shared_ptr<Gallery> level_2_gallery_;
    Diff_List subject_diffs_;
    Cluster_List combined_clusters_;
    Cluster_List result_clusters_;
    bool need_to_recluster_ = true;
    int prev_level_2_aggressiveness_ = -1;
    int rebuild_count_ = 0;
    int level_2_clustering_count_ = 0;
};

// The three settings, the members' printed forms, the level-two gallery and the group's marks, in the
// layout of the gallery's own printed form; gallery ids are not printed.
std::ostream& operator<<(std::ostream& os, Gallery_Group const& group);
