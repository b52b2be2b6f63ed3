#pragma once
// "quiverly.quiverly_email_files": which received file belongs to which photo mail, with the metadata
// that came with the file in that mail.

#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

namespace Data::Lib {

class QuiverlyEmailsFiles : public dba::table {
  public:
    explicit QuiverlyEmailsFiles(dba::db_sqlite const& db);

    dba::column<EmailId, dba::not_null | dba::const_column> emailid{this, "emailid"};
    dba::column<std::string, dba::not_null | dba::const_column> file_hash{this, "file_hash"};
    dba::column<json::object> file_metadata{this, "file_metadata"};

    std::vector<column_base*> primaryKey() override { return {&emailid, &file_hash}; }
};

} // namespace Data::Lib
