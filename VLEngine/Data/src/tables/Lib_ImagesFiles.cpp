/*
 * Finds a usable disk copy of a photo among the rows stored for its image id and hands it over as
 * a path, as bytes or as a decoded picture. A query selects the paths and dates, the table object
 * then serves as the cursor over the result, and absolute_path() resolves the current row. Size is
 * compared first because it is cheap; then find_file and load_image accept a matching date or a
 * matching Tiger hash, while loadFile insists on the hash. These lookups move the object's own
 * cursor, so its earlier row position is lost. An empty result means that no row qualified.
 */
#include "Data/Lib_ImagesFiles.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "Data/LibDB.hpp"
#include "Data/TableNames.hpp"
#include "applog/logger.hpp"
#include "cvext/Image.hpp"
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

boost::posix_time::ptime modification_time(bfs::path const& p) {
    // The result is UTC in whole seconds, and callers compare it for exact equality, so a date
    // that differs by one second does not match.
    return boost::posix_time::from_time_t(bfs::last_write_time(p));
}

// A regular file whose size is the photo's; sizes are compared at full width.
bool has_size(bfs::path const& p, unsigned long size) {
    // The order matters: for a missing path is_regular_file gives false, and file_size, which
    // throws for such a path, is not reached.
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

unsigned ImagesFiles::deleteRow() {
    // The left side names the column and the right side is the value held now, so the object must
    // stand on the row whose path is to be deleted.
    return deleteWhere(file_path == file_path.get());
}

bfs::path ImagesFiles::absolute_path() const {
    bfs::path const& p = file_path.get();
    // A path with a root is used as it is; a relative one is joined to the base path of the
    // current library, which must therefore exist at this point.
    if (p.has_root_path()) return p;
    return bfs::path(LibDB::current()->base_path().string()) / p;
}

// Returns empty text when the file cannot be opened or read, so a failure cannot equal a real
// hash.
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
        // The last read usually sets eof and still delivers bytes, so gcount decides, not the
        // stream state: 40000 bytes arrive as 16384, 16384 and 7232.
        if (in.gcount() > 0) tiger_update(ctx, buffer, static_cast<std::uint32_t>(in.gcount()));
    }
    // Reaching the end sets eof and fail, which is normal. Only bad() tells of a read error, after
    // which the hash would cover just part of the file.
    if (in.bad()) {
        APPLOG(log_level::warning) << "file_hash: error reading '" << quoted(path) << "'";
        return {};
    }
    return tiger_base64(tiger_final(ctx));
}

bfs::path ImagesFiles::find_file(ImageId id, unsigned long const& size, std::string const& hash) {
    unsigned const rows = dba::query(dba::select(file_path, file_date), imageid == id);
    // First pass: size and date only, over all rows, so that no file is hashed while another row
    // could be accepted without reading.
    for (set_row(0); current_row() < rows; ++*this) {
        bfs::path const p = absolute_path();
        if (has_size(p, size) && !file_date.is_null() && file_date.get() == modification_time(p)) return p;
    }
    // Second pass, from the first row again: each file of the right size is read in full and its
    // hash decides. A differing date is logged, not corrected in the row.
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

// Hashes the same bytes it returns, in one reading, so the result fits the hash even if the file
// changes afterwards. The recorded date plays no part.
json::binary ImagesFiles::loadFile(ImageId id, unsigned long const& size, std::string const& hash) {
    unsigned const rows = dba::query(dba::select(file_path, file_date), imageid == id);
    for (set_row(0); current_row() < rows; ++*this) {
        bfs::path const p = absolute_path();
        if (!has_size(p, size)) continue;
        APPLOG(log_level::debug) << "loadFile: opening '" << quoted(p) << "'";
        std::ifstream in(p.string(), std::ios::binary);
        if (!in.is_open()) {
            APPLOG(log_level::warning) << "loadFile: failed to open '" << quoted(p) << "'";
            continue;
        }
        tiger_ctx ctx;
        tiger_init(ctx);
        std::string bytes;
        char buffer[block_size];
        while (in.good()) {
            in.read(buffer, block_size);
            // This continues the reading loop, whose good() test then ends it; the continue after
            // a read error below moves on to the next row.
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

namespace {

// The rows of load_image: `decode` turns an accepted path into a loaded picture; the first one with
// pixels whose file kept its size and time wins.
template <class Decode>
loaded_image load_first_image(ImagesFiles& files, ImageId id, unsigned long size, std::string const& hash,
                              Decode decode) {
    unsigned const rows = dba::query(dba::select(files.file_path, files.file_date), files.imageid == id);
    for (files.set_row(0); files.current_row() < rows; ++files) {
        // The try block sits inside the loop so that a file that throws costs only its own row and
        // the next one is still tried.
        try {
            bfs::path const p = files.absolute_path();
            if (!has_size(p, size)) continue;
            // Taken before decoding and compared again afterwards, so a picture decoded while its
            // file was being replaced is dropped.
            boost::posix_time::ptime const m = modification_time(p);
            bool const accepted =
                (!files.file_date.is_null() && files.file_date.get() == m) || file_hash(p) == hash;
            if (!accepted) continue;
            loaded_image loaded = decode(p);
            if (loaded.image.pixels && has_size(p, size) && modification_time(p) == m) return loaded;
        } catch (boost::exception const& e) {
            APPLOG(log_level::warning)
                << "exception while loading image: " << boost::diagnostic_information(e);
        } catch (std::exception const& e) {
            APPLOG(log_level::warning) << "exception while loading image: " << e.what();
        }
    }
    return {};
}

} // namespace

Image ImagesFiles::load_image(ImageId id, unsigned long const& size, std::string const& hash) {
    return load_first_image(*this, id, size, hash,
                            [](bfs::path const& p) {
                                loaded_image l;
                                l.image = Image::Load(p);
                                return l;
                            })
        .image;
}

loaded_image ImagesFiles::load_image(ImageId id, unsigned long const& size, std::string const& hash,
                                     image_size const& needed) {
    // Capturing by reference is sound because load_first_image calls the lambda only before it
    // returns.
    return load_first_image(*this, id, size, hash,
                            [&needed](bfs::path const& p) { return Image::Load(p, needed); });
}

} // namespace Data::Lib
