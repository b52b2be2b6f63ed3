#pragma once
// "images.image_thumbnails": one stored thumbnail per photo, valid while its serial number equals the
// photo's.

#include <vector>

#include <boost/weak_ptr.hpp>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "stdext/binary.hpp"
#include "json/value.hpp"

class Image;

namespace Data::Lib {

class ImagesThumbnails : public dba::table {
  public:
    explicit ImagesThumbnails(dba::db_sqlite const& db);

    dba::column<ImageId, dba::not_null | dba::const_column> imageid{this, "imageid"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number"};
    dba::column<stdx::binary, dba::not_null> image_thumbnail{this, "image_thumbnail"};
    dba::column<unsigned int> version{this, "version"};

    std::vector<column_base*> primaryKey() override { return {&imageid}; }

    // Thumbnails: JPEGs within 200 x 200 pixels of the photo with its edits applied, stored at quality
    // 85 with version 2.

    // The photo's thumbnail: the stored one while its serial number is the photo's, else rendered from
    // the photo's file and written back later by a commit_thumbnail job on the event pool (this call
    // never writes). Non-empty options ("MaxWidth", ...) give a copy scaled from the 200 x 200 picture,
    // at quality 80. Throws comm::not_found_error "image not found" and std::runtime_error "image file
    // not available".
    stdx::binary get_thumbnail(ImageId id, json::object const& options);
    // The same on the connection, without a table object of the caller's: a current stored thumbnail is
    // read with a statement kept with the connection.
    static stdx::binary get_thumbnail(dba::db_sqlite const& db, ImageId id, json::object const& options);
    // Stores the picture (edits already applied), scaled to 200 x 200, inside the caller's unique
    // transaction.
    void save_thumbnail(ImageId id, unsigned serial_number, Image const& picture);
    // Renders the thumbnail again from the photo's file and stores it inside the caller's unique
    // transaction; the errors of get_thumbnail.
    void rerender_thumbnail(ImageId id);
    // Updates the photo's row with the values set on this object; the number of rows changed.
    unsigned updateRow(ImageId id);

    // Writes a rendered thumbnail in a unique transaction of its own, unless the photo's serial number
    // moved on meanwhile. The job holds its connection weakly: a library closed before the job runs is
    // neither written nor kept open.
    struct commit_thumbnail {
        boost::weak_ptr<dba::db_sqlite::connection> db;
        ImageId id;
        unsigned serial_number = 0;
        unsigned version = 0;
        stdx::binary jpeg;
        void operator()() const;
    };

  private:
    // get_thumbnail through `table`, or through a table object of its own when that is null.
    static stdx::binary thumbnail(dba::db_sqlite const& db, ImageId id, json::object const& options,
                                  ImagesThumbnails* table);
};

} // namespace Data::Lib
