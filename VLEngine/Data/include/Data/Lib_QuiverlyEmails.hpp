#pragma once
// "quiverly.quiverly_emails": the photo mails received, one row per mail with its unique hash, header
// and time of arrival. A row never changes once written; deletes are soft.

#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/undo_table.hpp"
#include "json/value.hpp"

namespace Data::Lib {

class QuiverlyEmails : public dba::undo_table {
  public:
    explicit QuiverlyEmails(dba::db_sqlite const& db);

    dba::column<EmailId, dba::not_null | dba::const_column> emailid{this, "emailid"};
    dba::column<json::value, dba::not_null | dba::const_column | dba::unique_index> email_hash{this,
                                                                                               "email_hash"};
    dba::column<json::object, dba::not_null | dba::const_column> header{this, "header"};
    dba::column<boost::posix_time::ptime, dba::not_null | dba::const_column> date_received{this,
                                                                                           "date_received"};

    std::vector<column_base*> primaryKey() override { return {&emailid}; }
};

} // namespace Data::Lib
