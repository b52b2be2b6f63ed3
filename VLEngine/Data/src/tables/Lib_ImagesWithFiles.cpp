/*
 * Joins photos to their file rows by imageid; imageid here means the photo's.
 */
#include "Data/Lib_ImagesWithFiles.hpp"

namespace Data::Lib {

ImagesWithFiles::ImagesWithFiles(dba::db_sqlite const& db)
    : Images(db), dba::inner_join<ImagesFiles>(db), imageid(Images::imageid) {
    ImagesFiles::ON(Images::imageid == ImagesFiles::imageid);
}

} // namespace Data::Lib
