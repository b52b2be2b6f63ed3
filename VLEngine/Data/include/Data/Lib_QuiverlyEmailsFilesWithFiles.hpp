#pragma once
// Received photo-mail files with the mails they came in: "quiverly.quiverly_files" inner-joined with
// "quiverly.quiverly_email_files" on file_hash, one row per pair of file and mail. A file without a
// mail and a mail's file entry without a file row both drop out. Read only.
//
//     Data::Lib::QuiverlyEmailsFilesWithFiles j(db);
//     dba::query(dba::select_set(j));
//     j.QuiverlyFiles::file_hash.get(), j.emailid.get(), j.file_metadata.get(), j.file_state.get()

#include "Data/Lib_QuiverlyEmailsFiles.hpp"
#include "Data/Lib_QuiverlyFiles.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

class QuiverlyEmailsFilesWithFiles : public QuiverlyFiles, public dba::inner_join<QuiverlyEmailsFiles> {
  public:
    explicit QuiverlyEmailsFilesWithFiles(dba::db_sqlite const& db);
};

} // namespace Data::Lib
