/*
 * Keeps the stored photo-mail files on disk in step with their table rows. A file lies in the
 * library's data folder under the base32 form of its row's hash, and deletePreHook removes it
 * before the row goes.
 */
#include "Data/Lib_QuiverlyFiles.hpp"

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include <unistd.h>

#include "Data/Identity.hpp"
#include "Data/LibDB.hpp"
#include "Data/TableNames.hpp"
#include "UpdateRow.hpp"
#include "comm/ssl.hpp"
#include "dba/query.hpp"
#include "json/value.hpp"

namespace Data::Lib {

QuiverlyFiles::QuiverlyFiles(dba::db_sqlite const& db) : dba::table(TableNames::QuiverlyFiles, db) {}

int QuiverlyFiles::updateRow() {
    return detail::update_current_row(*this, file_hash);
}

std::string QuiverlyFiles::file_name(std::string const& hash) {
    return comm::ssl::bin_to_base32(json::value(hash).to_binary());
}

void QuiverlyFiles::deletePreHook(dba::sql_boolean const& condition) {
    std::filesystem::path const folder =
        LibDB::folder_of(connection()) / Identity::library_data_folder / "quiverly";
    for (std::string const& hash : dba::query_set(file_hash, condition)) {
        std::string const name = file_name(hash);
        if (name.empty()) continue;  // no stored file has an empty name
        std::filesystem::path const file = folder / name;
        // unlink, not remove: a folder of that name is no stored file and is never taken away.
        if (::unlink(file.c_str()) == 0 || errno == ENOENT) continue;
        // Throwing here stops the delete, so a row does not vanish while its file remains. A file
        // already gone (ENOENT) is no error, which lets a delete that failed halfway be repeated.
        throw std::filesystem::filesystem_error("cannot remove stored photo-mail file", file,
                                                std::error_code(errno, std::generic_category()));
    }
}

} // namespace Data::Lib
