#pragma once
// Photos with their files: "main.images" inner-joined with "main.image_files" on "imageid". One row
// per file, carrying the photo's columns and the file's path and date.

#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

class ImagesWithFiles : public Images, public dba::inner_join<ImagesFiles> {
  public:
    explicit ImagesWithFiles(dba::db_sqlite const& db);

    // The photo's "imageid" (both sides have one).
    dba::column<ImageId, dba::not_null | dba::const_column>& imageid;
};

} // namespace Data::Lib
