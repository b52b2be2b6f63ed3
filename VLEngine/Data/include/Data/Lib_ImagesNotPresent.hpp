#pragma once
// The data event "photos are no longer present": their last file left the library folder. Posted
// once the transaction that marked them has committed, never for a rolled-back change; the face
// recognition service subscribes to it.

#include <set>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/db_sqlite.hpp"

namespace Data::Lib {

struct ImagesNotPresent {
    dba::db_sqlite db;
    std::set<ImageId> images;
};

} // namespace Data::Lib
