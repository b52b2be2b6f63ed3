#pragma once
// "main.faces": every face found in or tagged on a photo. Geometry is in pixels of the unedited photo;
// the box is given by its centre, its size and a clockwise rotation in degrees. Deletes are soft, and
// the library's "db/soft_delete_count" follows the marked rows.

#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/undo_table.hpp"

namespace Data::Lib {

class Faces : public dba::undo_table {
  public:
    explicit Faces(dba::db_sqlite const& db);

    dba::column<FaceId, dba::not_null | dba::const_column> faceid{this, "faceid"};
    dba::column<ImageId, dba::not_null | dba::const_column> imageid{this, "imageid"};
    dba::column<PersonId> personid{this, "personid"};
    dba::column<PersonId> suspectid{this, "suspectid"};
    dba::column<float> suspect_conf{this, "suspect_conf"};
    dba::column<ClusterId> clusterid{this, "clusterid"};
    dba::column<int> tag_x{this, "tag_x"};
    dba::column<int> tag_y{this, "tag_y"};
    dba::column<int> bbox_x{this, "bbox_x"};
    dba::column<int> bbox_y{this, "bbox_y"};
    dba::column<int> bbox_w{this, "bbox_w"};
    dba::column<int> bbox_h{this, "bbox_h"};
    dba::column<float> bbox_rotate{this, "bbox_rotate"};
    dba::column<float> left_eye_x{this, "left_eye_x"};
    dba::column<float> left_eye_y{this, "left_eye_y"};
    dba::column<float> right_eye_x{this, "right_eye_x"};
    dba::column<float> right_eye_y{this, "right_eye_y"};
    dba::column<int> face_width{this, "face_width"};
    dba::column<int> face_height{this, "face_height"};
    // NULL: no part in recognition; 0: recognition is up to date; other values: changed since.
    dba::column<unsigned int, dba::indexed> dirty_sem{this, "dirty_sem"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number", "0"};

    std::vector<column_base*> primaryKey() override { return {&faceid}; }
    void deletedRowsChanged(long count) override;
    deleted_rows_function deletedRowsFunction() override;
};

} // namespace Data::Lib
