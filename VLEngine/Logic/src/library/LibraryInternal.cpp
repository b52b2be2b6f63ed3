/*
 * Supplies the small database and formatting helpers that the library's sources share. They keep
 * no state: each works on the handle or value it is given, and transactions are left to the
 * caller.
 */
#include "LibraryInternal.hpp"

#include <sstream>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "dba/query.hpp"
#include "dba/read_write_handle.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace Logic::library_internal {

boost::posix_time::ptime now() {
    // Whole seconds, so stored times carry no fraction.
    return boost::posix_time::second_clock::universal_time();
}

int remaining_files(dba::db_sqlite const& db, Data::Lib::ImageId const& id) {
    Data::Lib::ImagesFiles files(db);
    return dba::count(files, files.imageid == id);
}

void set_fingerprint(dba::db_sqlite const& db, Data::Lib::ImageId const& id, std::string const& hash,
                     std::uint64_t size) {
    Data::Lib::Images images(db);
    // Written as plain SQL with placeholders numbered from 1, so the bind calls below must follow
    // their order: hash, size, id.
    std::string const sql =
        "UPDATE " + images.qualified_table_name() + " SET file_hash=?, file_size=? WHERE imageid=?";
    sqlite::stmt const statement = db.current_write_handle().prepare(sql);
    sqlite::bind_text(statement, 1, hash);
    sqlite::bind_int64(statement, 2, static_cast<std::int64_t>(size));
    sqlite::bind_int64(statement, 3, id.value());
    images.exec(statement, sql);
}

std::string quoted(boost::filesystem::path const& p) {
    // The quotes and escapes come from Boost's stream operator for paths.
    std::ostringstream out;
    out << p;
    return out.str();
}

} // namespace Logic::library_internal
