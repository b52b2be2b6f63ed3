// Photo import for the local interface: photo files, or a folder tree of them, are copied or moved into
// one folder inside the library folder. No photo row is written here: each file is registered with the
// library worker (album, caption) before it lands, and the worker adds it when its folder monitor sees
// it. The destination is an interface argument, so it must name a folder inside the library folder,
// symbolic links followed; a walk never enters a folder twice, so a link loop ends it.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "UI_PhotoImportDetail.hpp"

#include "Data/Lib_Albums.hpp"
#include "Logic/Library.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace Logic {

using arguments::arg;

namespace photo_import {

namespace {

namespace fs = std::filesystem;

std::mutex clock_mutex;
clock_function import_clock;

// Closes a descriptor when the scope ends.
struct import_fd {
    int fd = -1;
    ~import_fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void import_fail(char const* operation, fs::path const& a, fs::path const& b, int error) {
    throw fs::filesystem_error(operation, a, b, std::error_code(error, std::generic_category()));
}

// The copy itself; leaves `to` behind on failure, which copy_new_file then removes.
void copy_contents(fs::path const& from, fs::path const& to, bool flush, bool& created) {
    import_fd in;
    in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) import_fail("copy_file", from, to, errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) import_fail("copy_file", from, to, errno);
    import_fd out;
    out.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out.fd < 0) import_fail("copy_file", from, to, errno);
    created = true;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t const n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            import_fail("copy_file", from, to, errno);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t const w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                import_fail("copy_file", from, to, errno);
            }
            done += w;
        }
    }
    if (flush && ::fsync(out.fd) != 0) import_fail("copy_file", from, to, errno);
    int const fd = out.fd;
    out.fd = -1;
    // A failed close can be a failed delayed write.
    if (::close(fd) != 0) import_fail("copy_file", from, to, errno);
}

} // namespace

void set_clock(clock_function clock) {
    std::lock_guard<std::mutex> g(clock_mutex);
    import_clock = std::move(clock);
}

std::int64_t utc_seconds() {
    clock_function clock;
    {
        std::lock_guard<std::mutex> g(clock_mutex);
        clock = import_clock;
    }
    return clock ? clock() : static_cast<std::int64_t>(std::time(nullptr));
}

void copy_new_file(fs::path const& from, fs::path const& to, bool flush) {
    bool created = false;
    try {
        copy_contents(from, to, flush, created);
    } catch (...) {
        if (created) ::unlink(to.c_str());
        throw;
    }
}

void move_file(fs::path const& from, fs::path const& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    int const error = errno;
    if (error != EXDEV) import_fail("rename", from, to, error);
    copy_new_file(from, to, true);
    if (::unlink(from.c_str()) != 0) import_fail("remove", from, to, errno);
}

namespace {

using applog::log_level;
using Data::Lib::AlbumId;

// A path in log lines: in double quotes, "&" escaping a quote or itself.
std::string import_quoted(fs::path const& p) {
    std::ostringstream out;
    out << std::quoted(p.native(), '"', '&');
    return out.str();
}

// A file name split at its last full stop: the stem and the extension with its full stop.
std::pair<std::string, std::string> split_file_name(std::string const& name) {
    auto const dot = name.rfind('.');
    if (dot == std::string::npos) return {name, std::string()};
    return {name.substr(0, dot), name.substr(dot)};
}

bool accepted_extension(fs::path const& file) {
    std::string ext = split_file_name(file.filename().string()).second;
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (char const* ok : {".jpg", ".jpeg", ".tif", ".tiff", ".png", ".bmp"})
        if (ext == ok) return true;
    return false;
}

// Whether anything, a dangling symbolic link included, has the name.
bool name_taken(fs::path const& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// An album name as a folder name.
std::string folder_name_of(std::string name) {
    for (char& c : name)
        if (std::string_view("\\/:<>\"|?*.").find(c) != std::string_view::npos) c = '_';
    return name;
}

// Whether `p` is `root` or lies below it; both are canonical.
bool lies_within(fs::path const& p, fs::path const& root) {
    return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
}

[[noreturn]] void invalid_destination() {
    throw std::invalid_argument("invalid DestinationFolder");
}

struct import_destination {
    fs::path absolute; // where files are written
    fs::path relative; // the same folder relative to the library folder, as the worker knows files
};

// Resolves the folder element by element below the library folder, creating what is missing; a file in
// the way of an element gives the first free or existing folder of its name with a number appended. An
// absolute folder, "..", or an existing folder (links followed) that lies outside the library folder
// fails before anything is created.
import_destination resolve_destination(fs::path const& library, fs::path const& folder) {
    if (folder.has_root_path()) invalid_destination();
    std::vector<fs::path> elements;
    for (auto const& element : folder) {
        if (element == "..") invalid_destination();
        // "a/./b" and "a/" name the folders of "a/b" and "a"; the worker knows files by that path.
        if (element.empty() || element == ".") continue;
        elements.push_back(element);
    }
    fs::path const root = fs::canonical(library);
    import_destination d{library, fs::path()};
    // An existing folder is used only when it lies inside the library.
    auto const usable_folder = [&](fs::path const& candidate) {
        if (!fs::is_directory(candidate)) return false;
        if (!lies_within(fs::canonical(candidate), root)) invalid_destination();
        return true;
    };
    for (fs::path c : elements) {
        fs::path const direct = d.absolute / c;
        if (!fs::exists(direct)) {
            fs::create_directory(direct);
        } else if (!usable_folder(direct)) {
            for (unsigned long long n = 0;; ++n) {
                fs::path const candidate = c.native() + std::to_string(n);
                fs::path const there = d.absolute / candidate;
                if (!fs::exists(there)) {
                    fs::create_directory(there);
                } else if (!usable_folder(there)) {
                    continue;
                }
                c = candidate;
                break;
            }
        }
        d.absolute /= c;
        d.relative /= c;
    }
    return d;
}

// One import call: its album, destination and status object.
class photo_importer {
  public:
    photo_importer(char const* method, AlbumId album, bool move, import_destination destination)
        : method_(method), album_(album), move_(move), destination_(std::move(destination)) {
        APPLOG(log_level::info) << method_ << ": to folder '" << import_quoted(destination_.absolute) << "'";
        status_[json::string("action")] =
            std::string(method_) == "importPhotos" ? "ImportPhotos" : "ImportPhotosFromDirectory";
        status_[json::string("step")] = move_ ? "moving photos" : "copying photos";
        status_[json::string("localizationId")] = move_ ? 124 : 125;
    }

    json::object& status() { return status_; }
    import_destination const& destination() const { return destination_; }

    // Sends the status unless one went out in the same second.
    void send_limited() {
        std::int64_t const now = photo_import::utc_seconds();
        if (last_sent_ && *last_sent_ == now) return;
        last_sent_ = now;
        comm::state::send_call_status(json::value(status_));
    }

    void finish(std::size_t placed) {
        status_[json::string("step")] = "import complete";
        status_[json::string("localizationId")] = 126;
        status_[json::string("complete")] = static_cast<long long>(placed);
        comm::state::send_call_status(json::value(status_));
    }

    // Places one file under the first free name, registered with the worker before it lands.
    void place(fs::path const& source, json::value const& caption) {
        auto const [stem, ext] = split_file_name(source.filename().string());
        fs::path name;
        for (long long n = -1;; ++n) {
            name = stem + (n < 0 ? std::string() : std::to_string(n)) + ext;
            if (!name_taken(destination_.absolute / name)) break;
        }
        fs::path const relative = destination_.relative / name;
        Library::putImageInAlbum(relative, album_);
        if (!caption.is_null()) {
            std::string const text = caption.get<json::string>().str();
            if (!text.empty()) Library::setImageCaption(relative, text);
        }
        fs::path const target = destination_.absolute / name;
        APPLOG(log_level::info) << method_ << (move_ ? ": moving '" : ": copying '") << import_quoted(source)
                                << "' to '" << import_quoted(relative) << "'";
        if (move_)
            photo_import::move_file(source, target);
        else
            photo_import::copy_new_file(source, target, false);
    }

  private:
    char const* method_;
    AlbumId album_;
    bool move_;
    import_destination destination_;
    json::object status_;
    std::optional<std::int64_t> last_sent_;
};

// The album check and the arguments both methods share; the read transaction stays with the caller.
struct import_common {
    AlbumId album;
    bool move = false;
};

import_common read_common(json::object const& args, dba::shared_transaction const& t) {
    import_common c;
    c.album = AlbumId(arg(args, "AlbumId"));
    Data::Lib::Albums a(t.db());
    if (dba::query(dba::select(a.albumid), a.albumid == c.album) != 1)
        throw comm::not_found_error("album not found");
    json::value const& move = arg(args, "MoveFiles");
    c.move = move.is_null() ? false : move.get<bool>();
    return c;
}

// "DestinationFolder", or else the album's name as a folder name (a NULL name fails as the database
// layer fails on reading NULL).
std::string destination_folder_arg(json::object const& args, dba::shared_transaction const& t,
                                   AlbumId const& album) {
    json::value const& folder = arg(args, "DestinationFolder");
    if (!folder.is_null()) return folder.get<json::string>().str();
    Data::Lib::Albums a(t.db());
    dba::query(dba::select(a.album_name), a.albumid == album);
    return folder_name_of(a.album_name.get());
}

fs::path library_folder() {
    fs::path const root = Library::currentLibraryPath();
    APPLOG_ASSERT(!root.empty());
    return root;
}

using folder_key = std::pair<dev_t, ino_t>;

std::optional<folder_key> key_of(fs::path const& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return folder_key{st.st_dev, st.st_ino};
}

// Walks one folder: files of every level land side by side in the destination. The entries are read
// first, so files placed during the walk are never met again; a folder met a second time (through a
// link) is skipped.
void walk_folder(photo_importer& importer, fs::path const& folder, std::set<folder_key>& walked,
                 std::size_t& placed) {
    std::vector<fs::path> entries;
    for (auto const& entry : fs::directory_iterator(folder))
        entries.push_back(entry.path());
    for (auto const& entry : entries) {
        std::error_code ec;
        fs::file_status const st = fs::status(entry, ec);
        if (fs::is_directory(st)) {
            auto const key = key_of(entry);
            if (!key) continue;
            if (!walked.insert(*key).second) {
                APPLOG(log_level::warning) << "importPhotosFromDirectory: skipping '" << import_quoted(entry)
                                           << "', a folder this import already walks";
                continue;
            }
            walk_folder(importer, entry, walked, placed);
        } else if (fs::is_regular_file(st) && accepted_extension(entry)) {
            ++placed;
            importer.place(entry, json::value());
        }
    }
}

} // namespace

} // namespace photo_import

json::value UI::importPhotos(json::object const& args) {
    using namespace photo_import;
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    import_common const common = read_common(args, t);

    std::vector<std::filesystem::path> sources;
    for (json::value const& v : arg(args, "SourcePaths").get<json::array>())
        sources.emplace_back(v.get<json::string>().str());
    json::array captions = arg(args, "Captions").get_safe<json::array>(json::array());
    captions.resize(sources.size());
    for (std::filesystem::path const& s : sources) {
        if (!std::filesystem::is_regular_file(s)) {
            APPLOG(log_level::warning) << "importPhotos: source '" << import_quoted(s) << "' does not exist";
            throw std::domain_error("source file does not exist");
        }
        if (!accepted_extension(s)) {
            APPLOG(log_level::warning)
                << "importPhotos: source '" << import_quoted(s) << "' does not have valid extension";
            throw std::domain_error("source file has invalid extension");
        }
    }

    std::string const folder = destination_folder_arg(args, t, common.album);
    photo_importer importer("importPhotos", common.album, common.move,
                            resolve_destination(library_folder(), folder));
    importer.status()[json::string("total")] = static_cast<long long>(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        importer.status()[json::string("complete")] = static_cast<long long>(i);
        importer.send_limited();
        importer.place(sources[i], captions[i]);
    }
    importer.finish(sources.size());
    return json::value();
}

json::value UI::importPhotosFromDirectory(json::object const& args) {
    using namespace photo_import;
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    import_common const common = read_common(args, t);

    std::filesystem::path const source(arg(args, "SourcePaths").get<json::string>().str());
    if (!std::filesystem::is_directory(source)) throw comm::not_found_error("Source is not a directory");

    std::string const folder = destination_folder_arg(args, t, common.album);
    photo_importer importer("importPhotosFromDirectory", common.album, common.move,
                            resolve_destination(library_folder(), folder));
    // The destination is never walked: files placed there would be imported a second time.
    std::set<folder_key> walked;
    for (std::filesystem::path const& folder : {source, importer.destination().absolute})
        if (auto const key = key_of(folder)) walked.insert(*key);
    std::size_t placed = 0;
    walk_folder(importer, source, walked, placed);
    importer.finish(placed);
    return json::value();
}

} // namespace Logic
