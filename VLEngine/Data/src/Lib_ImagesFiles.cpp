/*
 * Finds the file on disk that holds a photo, among the paths recorded for it. find_file first goes
 * by size and modification time and hashes only when no path matches that way, while loadFile
 * checks the hash of the very bytes it returns. Both run their query on this object, so they
 * replace its current rows.
 */
#include "Data/Lib_ImagesFiles.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/filesystem/operations.hpp>

#include "Data/LibDB.hpp"
#include "Data/TableNames.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "icache/tiger.hpp"

namespace Data::Lib {

namespace {

using applog::log_level;
namespace bfs = boost::filesystem;

constexpr std::size_t block_size = 16384;

// The path as boost's stream output writes it: in double quotes, with '&' escaping '"' and '&'.
std::string quoted(bfs::path const& p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

// from_time_t gives UTC in whole seconds, so a recorded date matches only if it is kept in the
// same form.
boost::posix_time::ptime modification_time(bfs::path const& p) {
    return boost::posix_time::from_time_t(bfs::last_write_time(p));
}

// A regular file whose size is the photo's; sizes are compared at full width.
bool has_size(bfs::path const& p, unsigned long size) {
    return bfs::is_regular_file(p) && static_cast<std::uintmax_t>(bfs::file_size(p)) == size;
}

} // namespace

ImagesFiles::ImagesFiles(dba::db_sqlite const& db) : dba::table(TableNames::ImagesFiles, db) {}

unsigned ImagesFiles::queryRow(bfs::path const& path) {
    return queryWhere(file_path == path);
}

unsigned ImagesFiles::updateRow(bfs::path const& path) {
    return updateWhere(file_path == path);
}

unsigned ImagesFiles::deleteRow(bfs::path const& path) {
    return deleteWhere(file_path == path);
}

// Deletes by the path held in the current row, which must be loaded.
unsigned ImagesFiles::deleteRow() {
    return deleteWhere(file_path == file_path.get());
}

// A path with a root is used as it is; another one, such as 2019/a.jpg, is appended to the base
// path of the current library.
bfs::path ImagesFiles::absolute_path() const {
    bfs::path const& p = file_path.get();
    if (p.has_root_path()) return p;
    return bfs::path(LibDB::current()->base_path().string()) / p;
}

// Returns the Tiger digest in base64, or an empty string when the file cannot be opened or read.
// An empty file still gives a digest, that of zero bytes.
std::string file_hash(bfs::path const& path) {
    std::ifstream in(path.string(), std::ios::binary);
    if (!in.is_open()) {
        APPLOG(log_level::warning) << "file_hash: failed to open '" << quoted(path) << "'";
        return {};
    }
    tiger_ctx ctx;
    tiger_init(ctx);
    char buffer[block_size];
    while (in.good()) {
        in.read(buffer, block_size);
        // The last read may deliver fewer bytes than asked for, so gcount decides how much is
        // hashed: a 20000-byte file gives 16384 and then 3616.
        if (in.gcount() > 0) tiger_update(ctx, buffer, static_cast<std::uint32_t>(in.gcount()));
    }
    if (in.bad()) {
        APPLOG(log_level::warning) << "file_hash: error reading '" << quoted(path) << "'";
        return {};
    }
    return tiger_base64(tiger_final(ctx));
}

bfs::path ImagesFiles::find_file(ImageId id, unsigned long const& size, std::string const& hash) {
    unsigned const rows = dba::query(dba::select(file_path, file_date), imageid == id);
    // No file contents are read in this pass; a match in size and date is enough.
    for (set_row(0); current_row() < rows; ++*this) {
        bfs::path const p = absolute_path();
        if (has_size(p, size) && !file_date.is_null() && file_date.get() == modification_time(p)) return p;
    }
    // Second pass, for files whose recorded date is missing or differs. The size test comes first,
    // so that files of another size are not hashed.
    for (set_row(0); current_row() < rows; ++*this) {
        bfs::path const p = absolute_path();
        if (!has_size(p, size) || file_hash(p) != hash) continue;
        if (file_date.is_null())
            APPLOG(log_level::warning)
                << "file '" << quoted(p) << "' has correct hash but null last modified date";
        else
            APPLOG(log_level::warning)
                << "file '" << quoted(p) << "' has correct hash but incorrect last modified date ("
                << file_date.get() << " vs. " << modification_time(p) << ")";
        return p;
    }
    return {};
}

json::binary ImagesFiles::loadFile(ImageId id, unsigned long const& size, std::string const& hash) {
    unsigned const rows = dba::query(dba::select(file_path, file_date), imageid == id);
    // A path that cannot be opened or read, or whose hash differs, is skipped so that the next
    // recorded one gets its turn.
    for (set_row(0); current_row() < rows; ++*this) {
        bfs::path const p = absolute_path();
        if (!has_size(p, size)) continue;
        APPLOG(log_level::debug) << "loadFile: opening '" << quoted(p) << "'";
        std::ifstream in(p.string(), std::ios::binary);
        if (!in.is_open()) {
            APPLOG(log_level::warning) << "loadFile: failed to open '" << quoted(p) << "'";
            continue;
        }
        // Hashing the bytes while collecting them makes the check cover exactly what is returned,
        // even if the file changes meanwhile.
        tiger_ctx ctx;
        tiger_init(ctx);
        std::string bytes;
        char buffer[block_size];
        while (in.good()) {
            in.read(buffer, block_size);
            if (in.gcount() <= 0) continue;
            tiger_update(ctx, buffer, static_cast<std::uint32_t>(in.gcount()));
            bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        }
        if (in.bad()) {
            APPLOG(log_level::warning) << "loadFile: error reading '" << quoted(p) << "'";
            continue;
        }
        if (tiger_base64(tiger_final(ctx)) == hash) {
            APPLOG(log_level::debug) << "loadFile: read " << bytes.size() << " bytes from '" << quoted(p)
                                     << "'";
            return json::binary(bytes.data(), bytes.size());
        }
        APPLOG(log_level::warning) << "loadFile: file '" << quoted(p) << "' has incorrect hash";
    }
    return {};
}

} // namespace Data::Lib
