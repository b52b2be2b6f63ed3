#pragma once
// "main.image_fragments": the numbered fragments that online backup keeps of each photo. Only the list
// of restore files may change once a fragment is written.

#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

namespace Data::Lib {

class ImagesFragments : public dba::table {
  public:
    explicit ImagesFragments(dba::db_sqlite const& db);

    dba::column<ImageId, dba::not_null | dba::const_column> imageid{this, "imageid"};
    dba::column<unsigned int, dba::not_null | dba::const_column> frag_num{this, "frag_num"};
    // Held at full width in memory; the stored INTEGER is the same.
    dba::column<unsigned long, dba::not_null | dba::const_column> frag_size{this, "frag_size"};
    dba::column<std::string, dba::not_null | dba::const_column> frag_hash{this, "frag_hash"};
    dba::column<std::string, dba::not_null | dba::const_column> enc_hash{this, "enc_hash"};
    dba::column<json::array> restore_files{this, "restore_files"};

    std::vector<column_base*> primaryKey() override { return {&imageid, &frag_num}; }
};

} // namespace Data::Lib
