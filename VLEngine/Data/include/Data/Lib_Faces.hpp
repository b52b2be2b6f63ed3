#pragma once
// "main.faces": every face found in or tagged on a photo. Geometry is in pixels of the unedited photo;
// the box is given by its centre, its size and a clockwise rotation in degrees. Deletes are soft, and
// the library's "db/soft_delete_count" follows the marked rows; purged faces take their extracted image
// and recognition template with them.
//
// The edits take the undo record of the user action first and record static undo operations whose json
// arguments hold the old values (ids as tagged integers); they need a unique transaction on the table's
// connection, and the face events they cause are posted only after the outermost commit.
//
//     dba::unique_transaction t(db);
//     Data::Lib::Faces(db).assign_person(record, person, faces);
//     t.commit();   // FacesAssigned reaches face recognition now

#include <set>
#include <vector>

#include <boost/optional.hpp>
#include <boost/tuple/tuple.hpp>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "dba/column.hpp"
#include "dba/cv_types.hpp"
#include "dba/undo_table.hpp"
#include "json/value.hpp"

namespace Data::Lib {

class Faces : public dba::undo_table {
  public:
    using int_column = dba::column<int>;
    using float_column = dba::column<float>;
    template <class T> using pair_of = dba::composite_column<boost::tuple<int_column&, int_column&>, T>;
    using float_pair = dba::composite_column<boost::tuple<float_column&, float_column&>, CvPoint2D32f>;
    using rect =
        dba::composite_column<boost::tuple<int_column&, int_column&, int_column&, int_column&>, CvRect>;

    // Removes the extracted images and templates of faces purged for good (they live in attached
    // databases that no reference can reach).
    struct purge_pre_hook {
        explicit purge_pre_hook(dba::db_sqlite const& db) : db(db) {}
        void operator()(std::set<long long> const& rows) const;
        dba::db_sqlite db;
    };

    explicit Faces(dba::db_sqlite const& db);

    dba::column<FaceId, dba::not_null | dba::const_column> faceid{this, "faceid"};
    dba::column<ImageId, dba::not_null | dba::const_column> imageid{this, "imageid"};
    dba::column<PersonId> personid{this, "personid"};
    dba::column<PersonId> suspectid{this, "suspectid"};
    dba::column<float> suspect_conf{this, "suspect_conf"};
    dba::column<ClusterId> clusterid{this, "clusterid"};
    int_column tag_x{this, "tag_x"};
    int_column tag_y{this, "tag_y"};
    int_column bbox_x{this, "bbox_x"};
    int_column bbox_y{this, "bbox_y"};
    int_column bbox_w{this, "bbox_w"};
    int_column bbox_h{this, "bbox_h"};
    float_column bbox_rotate{this, "bbox_rotate"};
    float_column left_eye_x{this, "left_eye_x"};
    float_column left_eye_y{this, "left_eye_y"};
    float_column right_eye_x{this, "right_eye_x"};
    float_column right_eye_y{this, "right_eye_y"};
    int_column face_width{this, "face_width"};
    int_column face_height{this, "face_height"};
    // NULL: no part in recognition; 0: recognition is up to date; other values: changed since.
    dba::column<unsigned int, dba::indexed> dirty_sem{this, "dirty_sem"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number", "0"};

    // Typed views of column groups; NULL when any of their columns is. The box's x and y are its centre.
    pair_of<CvPoint> tag{boost::tie(tag_x, tag_y)};
    pair_of<CvPoint> bbox_pos{boost::tie(bbox_x, bbox_y)};
    pair_of<CvSize> bbox_size{boost::tie(bbox_w, bbox_h)};
    rect bbox{boost::tie(bbox_x, bbox_y, bbox_w, bbox_h)};
    float_pair left_eye{boost::tie(left_eye_x, left_eye_y)};
    float_pair right_eye{boost::tie(right_eye_x, right_eye_y)};
    pair_of<CvSize> face_size{boost::tie(face_width, face_height)};

    std::vector<column_base*> primaryKey() override { return {&faceid}; }
    // Writes the values set on this object to the live face with that id; the number of rows changed.
    unsigned updateRow(FaceId const& id);
    // A face given a person queues that person's groups for a thumbnail choice before commit.
    void insertPostHook(insert_args const& args) const override;
    // While a set is given, the writes of this object add the persons they give faces to the set
    // instead of queuing their groups one face at a time; the holder queues the groups of the whole set
    // with Groups::schedule_groups_of_persons before anything changes "main.person_groups", which
    // queues the same groups. Null goes back to queuing at once.
    void collect_persons_for_groups(std::set<PersonId>* persons) { collected_persons_ = persons; }
    void updatePreHook(dba::sql_boolean const& condition) override;
    purge_hook purgePreHook() override;
    void deletedRowsChanged(long count) override;
    deleted_rows_function deletedRowsFunction() override;

    // Suggestions. Picks, for each face, the best candidate of "main.face_suspects" that scores at least
    // the threshold, is no person the user said the face is not, and is assigned to no face of the same
    // photo; faces without one lose their suggestion. True when it issued an update.
    bool update_suspects(std::set<FaceId> const& faces);
    // Stores "SuspectThreshold" of the argument (at least 0) when it differs from the current threshold
    // by 0.01 or more, and brings every suggestion in line with it. Records no undo.
    void set_suspect_threshold(json::object const& arguments);
    json::object recognition_parameters();

    // Soft-deletes the faces (recording their undelete) and lets persons whose thumbnail they were
    // choose again; posts FacesDeleted with the whole set.
    void delete_faces(undo_state::record& r, std::set<FaceId> const& faces);
    static void undelete_faces(dba::db_sqlite const& db, delete_handle const& handle);
    // Gives the faces to the person (none: takes their person away), recording the old persons.
    void assign_person(undo_state::record& r, boost::optional<PersonId> const& person,
                       std::set<FaceId> const& faces);
    // [[person or null, [faces]], ...]: gives each entry's faces back to its person.
    static void update_person(dba::db_sqlite const& db, json::value const& argument);
    // Edits of the current row (the caller has queried all columns of one face).
    void edit_tag(undo_state::record& r, boost::optional<CvPoint> const& tag);
    static void update_tag(dba::db_sqlite const& db, json::value const& argument);
    void edit_box(undo_state::record& r, boost::optional<CvRect> const& box, float angle);
    static void update_box(dba::db_sqlite const& db, json::value const& argument);

  private:
    void schedule_groups_of(boost::optional<PersonId> const& person) const;

    std::set<PersonId>* collected_persons_ = nullptr;
};

} // namespace Data::Lib
