#pragma once
// "quiverly.quiverly_emails": the photo mails received, one row per mail with its unique hash, header
// and time of arrival. A row never changes once written; deletes are soft.

#include <set>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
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

    // Called, when deleted mails are purged, with their row ids (their emailids): deletes the file
    // rows that only those mails use, and with them their links, thumbnails and stored files. A file
    // that any other mail links, one marked deleted but not purged included, stays.
    struct purge_pre_hook {
        explicit purge_pre_hook(dba::db_sqlite const& db) : db(db) {}
        void operator()(std::set<long long> const& rows) const;
        dba::db_sqlite db;
    };
    purge_hook purgePreHook() override { return purge_pre_hook(connection()); }

    // Marks the mails deleted and records their undelete; their links and files stay until the record
    // lets go of them.
    void delete_emails(undo_state::record& r, std::set<EmailId> const& emails);
    static void undelete_emails(dba::db_sqlite const& db, delete_handle const& handle);
};

} // namespace Data::Lib
