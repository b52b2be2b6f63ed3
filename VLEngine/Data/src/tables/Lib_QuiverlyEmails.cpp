/*
 * Deletes e-mails in a way that undo can take back through the handle; their files go only when
 * the rows are purged.
 */
#include "Data/Lib_QuiverlyEmails.hpp"

#include "Data/Lib_QuiverlyEmailsFiles.hpp"
#include "Data/Lib_QuiverlyFiles.hpp"
#include "Data/TableNames.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

QuiverlyEmails::QuiverlyEmails(dba::db_sqlite const& db)
    : dba::undo_table(TableNames::QuiverlyEmails, "_df", db) {}

// Deletes the files that only purged e-mails use: a file_hash shared by purged e-mail 1 and kept
// e-mail 2 stays. The rows in QuiverlyEmailsFiles must still exist at this point, since both
// subqueries read them.
void QuiverlyEmails::purge_pre_hook::operator()(std::set<long long> const& rows) const {
    std::set<EmailId> const purged = EmailId::from_seq(rows);
    QuiverlyEmailsFiles of_purged(db);
    QuiverlyEmailsFiles of_others(db);
    QuiverlyFiles files(db);
    files.deleteWhere(
        files.file_hash.in(dba::subquery(dba::select(of_purged.file_hash), of_purged.emailid.in(purged))) &&
        files.file_hash.notIn(dba::subquery(dba::select(of_others.file_hash), of_others.emailid.notIn(purged))));
}

void QuiverlyEmails::delete_emails(undo_state::record& r, std::set<EmailId> const& emails) {
    r.add_operation(connection(), deleteWhere(emailid.in(emails)), &QuiverlyEmails::undelete_emails);
}

void QuiverlyEmails::undelete_emails(dba::db_sqlite const& db, delete_handle const& handle) {
    QuiverlyEmails(db).undelete(handle);
}

} // namespace Data::Lib
