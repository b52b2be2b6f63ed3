#pragma once
// "quiverly.quiverly_files": the files received by photo mail, each named by the Base64 text of the
// Tiger hash of its content; the file itself lives in the "quiverly" folder of the data folder.

#include <string>
#include <vector>

#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::Lib {

class QuiverlyFiles : public dba::table {
  public:
    // Stored by number. Accepting files into the library takes only files with a thumbnail.
    enum state_enum : int { has_thumbnail = 1, no_thumbnail = 2, content_changed = 3, file_missing = 4 };

    explicit QuiverlyFiles(dba::db_sqlite const& db);

    dba::column<std::string, dba::not_null | dba::const_column> file_hash{this, "file_hash"};
    dba::column<unsigned long, dba::not_null | dba::const_column> file_size{this, "file_size"};
    dba::column<state_enum, dba::not_null> file_state{this, "file_state", "1"};

    std::vector<column_base*> primaryKey() override { return {&file_hash}; }
    // Removes the stored file of every row the delete takes, from the photo-mail folder of the library
    // that owns this connection ("library not open" once it is closed); a file never written is
    // skipped, any other failure to remove one stops the delete.
    void deletePreHook(dba::sql_boolean const& condition) override;

    // The stored file's name: the hash text decoded from Base64 (json::invalid_base64 otherwise) and
    // written with the engine's own base32 text.
    static std::string file_name(std::string const& file_hash);

    // Writes the values set on the columns to the row whose "file_hash" the current row holds; the
    // number of rows changed (0 or 1). Needs a unique transaction.
    int updateRow();
};

} // namespace Data::Lib
