#pragma once
// "main.face_clusters": groups of unidentified look-alike faces. "face_count" is kept by the database
// equal to the number of faces whose "clusterid" names the cluster.

#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class FaceClusters : public dba::table {
  public:
    explicit FaceClusters(dba::db_sqlite const& db);

    dba::column<ClusterId, dba::not_null | dba::const_column> clusterid{this, "clusterid"};
    dba::column<unsigned int, dba::not_null> face_count{this, "face_count", "0"};

    std::vector<column_base*> primaryKey() override { return {&clusterid}; }
};

} // namespace Data::Lib
