#pragma once
// Helpers shared by the library worker's sources.

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>

#include "Data/Ids.hpp"
#include "dba/db_sqlite.hpp"

namespace Logic::library_internal {

// The library's own data folder: never watched, never imported.
inline constexpr char data_folder_name[] = "Vellumo Data";

// The current UTC time.
boost::posix_time::ptime now();
// The number of file rows of the photo.
int remaining_files(dba::db_sqlite const& db, Data::Lib::ImageId const& id);
// Gives a photo that never had one its file hash and size (both are otherwise never changed); needs a
// unique transaction.
void set_fingerprint(dba::db_sqlite const& db, Data::Lib::ImageId const& id, std::string const& hash,
                     std::uint64_t size);
// A path in log lines: in double quotes, '&' escaping a quote or itself.
std::string quoted(boost::filesystem::path const& p);

} // namespace Logic::library_internal
