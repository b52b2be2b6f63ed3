#pragma once
// "temp.transfers_current": the live state of photo transfers with peer engines; its rows last as long
// as the connection.

#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class TransfersCurrent : public dba::table {
  public:
    explicit TransfersCurrent(dba::db_sqlite const& db);

    dba::column<ImageId, dba::not_null | dba::const_column> imageid{this, "imageid"};
    dba::column<std::string, dba::not_null | dba::const_column> engineid{this, "engineid"};
    dba::column<std::string, dba::not_null | dba::const_column> accountid{this, "accountid"};
    dba::column<bool, dba::not_null> available{this, "available", "0"};
    // Byte counts at full width.
    dba::column<unsigned long> transfer_bytes{this, "transfer_bytes"};
    dba::column<unsigned long> transfer_total{this, "transfer_total"};

    std::vector<column_base*> primaryKey() override { return {&imageid, &engineid}; }
};

} // namespace Data::Lib
