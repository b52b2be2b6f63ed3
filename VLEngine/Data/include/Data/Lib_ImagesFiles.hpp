#pragma once
// "main.image_files": the files that carry the library's photos, one row per path (relative to the
// library folder, or absolute). Several files may hold one photo.
//
// A file is valid for a photo when it is a regular file of the photo's size whose bytes hash to the
// photo's "file_hash" (the Tiger digest as 32 characters of Base64). The readers take the photo's id,
// size and hash from its row and try its file rows in query order; the first valid file wins. They report
// a missing or changed file by an empty result and WARNING lines, never by throwing (a file that vanishes
// between the checks lets the file-system error through).

#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

class Image;
struct image_size;
struct loaded_image;

namespace Data::Lib {

class ImagesFiles : public dba::table {
  public:
    explicit ImagesFiles(dba::db_sqlite const& db);

    dba::column<boost::filesystem::path, dba::not_null | dba::const_column> file_path{this, "file_path"};
    // The file's modification time when the row was written; NULL when unknown.
    dba::column<boost::posix_time::ptime> file_date{this, "file_date"};
    // Not CONST: a file row can move to another photo.
    dba::column<ImageId, dba::not_null> imageid{this, "imageid"};

    std::vector<column_base*> primaryKey() override { return {&file_path}; }

    // The row of that path; the number of rows (0 or 1).
    unsigned queryRow(boost::filesystem::path const& path);
    unsigned updateRow(boost::filesystem::path const& path);
    unsigned deleteRow(boost::filesystem::path const& path);
    // The row whose "file_path" the object holds.
    unsigned deleteRow();
    // The current row's file: an absolute stored path as it is, a relative one under the open library's
    // folder ("library not open" without one).
    boost::filesystem::path absolute_path() const;

    // A valid file of the photo, or an empty path. The cheap check (size and stored modification time)
    // comes first; a file is hashed only when no row passes it.
    boost::filesystem::path find_file(ImageId id, unsigned long const& size, std::string const& hash);
    // The bytes of a valid file of the photo (always hashed), or an empty binary.
    json::binary loadFile(ImageId id, unsigned long const& size, std::string const& hash);
    // The decoded picture of a valid file of the photo, or an Image without pixels. A file passes the
    // cheap check or, failing that, the hash; one whose size or modification time changed while it was
    // decoded is dropped. A file that cannot be examined or decoded is logged at WARNING
    // ("exception while loading image: ...") and the next one is tried.
    Image load_image(ImageId id, unsigned long const& size, std::string const& hash);
    // The same for a caller that shrinks the picture anyway: the decoder may reduce the picture as far as
    // it still covers `needed` on both sides; the result tells the full-scale size too.
    loaded_image load_image(ImageId id, unsigned long const& size, std::string const& hash,
                            image_size const& needed);
};

// The Tiger hash text of the file's bytes, or an empty string (with a WARNING line) when it cannot be
// read.
std::string file_hash(boost::filesystem::path const& path);

} // namespace Data::Lib
