// The restore side of a backup connection: photos marked for restore fetched fragment by fragment,
// checked against their own hashes and written into the library folder, and the download of a stored
// library database.
//
// Everything the server sends is outside input: an announced size reserves at most a bounded buffer, a
// chunk that brings no bytes before the end or passes the announced size ends that transfer, and a
// restore target's path never leaves the library folder. A photo file is written under a temporary
// name that is created exclusively and takes its final name with a rename that never replaces, so no
// existing file is overwritten and no partial file carries a photo's name.

#include "Data/LibDB.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFragments.hpp"
#include "Logic/BackupConnection.hpp"
#include "Logic/Notifier.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "dba/type_ops.hpp"
#include "json/encode.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Logic {

using applog::log_level;
using Data::Lib::Images;
using Data::Lib::ImagesFragments;
namespace fs = std::filesystem;

namespace {

// Bytes requested by each downloadChunk call, for photos and library databases alike.
constexpr std::uint64_t download_chunk_size = 65536;
// A download buffer reserves no more than this ahead of the bytes that actually arrive.
constexpr std::uint64_t download_reserve_limit = 64u * 1024u * 1024u;
// Candidates tried for one folder or file name before the restore gives up.
constexpr int name_candidates = 100000;

json::string const dl_hash("hash");
json::string const dl_handle("handle");
json::string const dl_data("data");
json::string const dl_size("size");
json::string const dl_offset("offset");
json::string const dl_complete("complete");
json::string const dl_code("code");
json::string const dl_error("error");
// Keys of the fragment records kept in memory: both hashes come from the fragment's row, and the
// plaintext is added after decryption.
json::string const dl_plainhash("plainhash");
json::string const dl_cipherhash("cipherhash");
json::string const dl_plaintext("plaintext");

// Called after a flag update and before its commit, so the counter sent along already reflects
// that change.
int images_to_restore(dba::db_sqlite const& db) {
    Images images(db);
    return dba::count(images, !images.present && images.restore_flag_ == Images::restore_requested);
}

// A missing key reads as null, so callers treat an absent member and a null one alike.
json::value member(json::object const& o, json::string const& key) {
    auto const it = o.find(key);
    return it == o.end() ? json::value() : it->second;
}

bool usable_component(std::string const& c) {
    return !c.empty() && c != "." && c != "..";
}

// Empty pieces are kept so that the caller can refuse them: "a//b" gives "a", "", "b", and an
// empty text gives one empty piece. The result therefore has at least one element.
std::vector<std::string> split_path(std::string const& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t const slash = text.find('/', start);
        out.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

// Gives an empty text for "a/b/", which the caller then replaces with the default name.
std::string last_component(std::string const& text) {
    std::size_t const slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The path components of a restore target inside the library folder. A path that is absolute, or
// that has an empty, "." or ".." component, or an array element holding "/", is refused: only its
// last component is kept, and the default name when that is unusable too.
std::vector<std::string> target_components(json::object const& target, Data::Lib::ImageId id) {
    // Image 42 gets "restore_42.jpg", used when the target names nothing or nothing usable.
    std::string const default_name = "restore_" + std::to_string(id.value()) + ".jpg";
    // "path" wins over "name"; both may be one text or an array of components.
    json::value path = member(target, json::string("path"));
    if (path.is_null()) path = member(target, json::string("name"));
    if (path.is_null()) return {default_name};

    std::vector<std::string> components;
    std::string shown;
    std::string last;
    bool refused = false;
    if (path.is_type<json::string>()) {
        shown = path.get<json::string>().str();
        // Splitting "/x/a.jpg" would also yield an empty first piece; either way only "a.jpg"
        // survives.
        if (!shown.empty() && shown[0] == '/') refused = true;
        components = split_path(shown);
        last = last_component(shown);
    } else {
        json::array const& parts = path.get<json::array>();
        shown = json::encode_json(path).str();
        for (auto const& part : parts) {
            // An element is one component, so a slash within it could smuggle in further levels.
            // For "x/y.jpg" the path is refused and "y.jpg" is kept.
            std::string const element = part.get<json::string>().str();
            if (element.find('/') != std::string::npos) refused = true;
            components.push_back(element);
            last = last_component(element);
        }
        // An empty array would pass the component check below and return no components, yet the
        // caller takes the last one as the file name.
        if (parts.empty()) refused = true;
    }
    for (auto const& c : components)
        if (!usable_component(c)) refused = true;
    if (!refused) return components;
    APPLOG(log_level::warning) << "backup: refusing restore path: " << shown;
    // "../a.jpg" comes back as "a.jpg", and "a/.." as the default name. On every way out the list
    // is non-empty and holds no empty, "." or ".." entry.
    return {usable_component(last) ? last : default_name};
}

// Looks at the link itself, so even a dangling link counts as taken. An error other than a missing
// file yields a type that is neither directory nor not_found, and callers pass such a name over.
fs::file_type type_of(fs::path const& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type();
}

// The folder for one component below `dir`: the name, then name-0, name-1, ... The first that is a
// folder (not a link to one) is used, the first that does not exist is made; anything else is passed.
fs::path restore_folder(fs::path const& dir, std::string const& component) {
    // Starting at -1 stands for the plain name: "2020", then "2020-0", "2020-1" and so on.
    for (int n = -1; n < name_candidates; ++n) {
        fs::path const candidate = dir / (n < 0 ? component : component + "-" + std::to_string(n));
        fs::file_type const type = type_of(candidate);
        if (type == fs::file_type::directory) return candidate;
        if (type != fs::file_type::not_found) continue;
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        // Only a name that appeared since the test is worth another look; other errors, such as a
        // missing permission, end the search at once.
        if (errno != EEXIST)
            throw std::runtime_error("cannot create folder " + candidate.string() + ": " +
                                     std::strerror(errno));
        --n; // made meanwhile: look at the same name again
    }
    throw std::runtime_error("no free folder name for " + component);
}

std::time_t restore_time(json::value const& date) {
    std::string const text = date.get<json::string>().str();
    // Default construction gives not_a_date_time, so a text that fails to parse and one that
    // parses to a special value both end in the same error below.
    boost::posix_time::ptime t;
    try {
        t = dba::detail::ptime_from_db(text);
    } catch (std::exception const&) {
        t = boost::posix_time::ptime();
    }
    if (t.is_special()) throw std::runtime_error("invalid restore date: " + text);
    boost::posix_time::ptime const epoch(boost::gregorian::date(1970, 1, 1));
    // Seconds since the epoch with no time zone shift: one day after it gives 86400, and earlier
    // dates are negative.
    return static_cast<std::time_t>((t - epoch).total_seconds());
}

// A write may take only part of the bytes: if 60 of 100 go out, the loop continues with the other
// 40. An interrupted call is repeated, and empty input succeeds without a write.
bool write_all(int fd, json::binary const& bytes) {
    unsigned char const* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t const n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// The record shares ownership of the run's hold token, so a pending reply that owns the record
// keeps both the run and the connection's hold going.
BackupConnection::download_struct::download_struct(boost::shared_ptr<hold_token> h, Data::Lib::ImageId i)
    : hold(std::move(h)), id(i) {}

// ---- the restore run

void BackupConnection::restore_images(hold_token const& hold) {
    download_lock lock(download_mutex_);
    // restore_run_ refers weakly to the holder, so it is unexpired exactly while a run goes on. A
    // second call can return at once, because the marked photos are queried again after each photo
    // and new marks are found then.
    if (!restore_run_.expired()) return;
    auto holder = boost::make_shared<hold_token>(hold);
    restore_run_ = holder;
    start_image_download(lock, holder);
}

void BackupConnection::start_image_download(download_lock& lock,
                                            boost::shared_ptr<hold_token> const& holder) {
    // The lock is passed in to show that the caller owns download_mutex_, which covers the choice
    // of the next photo and the state of the run.
    APPLOG_ASSERT(lock.owns_lock() && "lock");
    if (shutdown_) {
        APPLOG(log_level::info) << "backup: connection shutdown";
        return;
    }
    // Only the ids are collected here, so the read transaction has ended before the loop below
    // writes flags.
    std::vector<Data::Lib::ImageId> marked;
    {
        dba::shared_transaction t(db_);
        Images images(db_);
        unsigned const n =
            images.queryWhere(!images.present && images.restore_flag_ == Images::restore_requested);
        for (images.set_row(0); images.current_row() < n; ++images)
            marked.push_back(images.imageid.get());
    }
    // Starts the first photo that has fragments and returns; its replies call this method again
    // for the next one. The loop moves on only past photos without fragments.
    for (Data::Lib::ImageId const id : marked) {
        auto rec = boost::make_shared<download_struct>(holder, id);
        {
            dba::shared_transaction t(db_);
            ImagesFragments rows(db_);
            // The order matters, since the decrypted fragments are later written to the file one
            // after another as listed here.
            unsigned const n = rows.queryWhere(rows.imageid == id, dba::order(rows.frag_num));
            for (rows.set_row(0); rows.current_row() < n; ++rows) {
                json::object f;
                f[dl_plainhash] = json::value(json::string(rows.frag_hash.get()));
                f[dl_cipherhash] = json::value(json::string(rows.enc_hash.get()));
                rec->fragments.push_back(std::move(f));
                // The targets come from the first row that brings any; later rows are then not
                // consulted.
                if (rec->targets.empty() && !rows.restore_files.is_null())
                    rec->targets = rows.restore_files.get();
            }
        }
        if (rec->fragments.empty()) {
            APPLOG(log_level::warning) << "backup: no fragments for image to restore: " << id.value();
            Notifier n(db_);
            Images w(db_);
            // Clearing the request mark takes the photo out of the query, so the next pass does
            // not meet it again.
            w.restore_flag_.set(Images::restore_failed);
            w.updateWhere(w.imageid == id);
            n.SetCounter(json::string("ImagesToRestore"), images_to_restore(db_));
            n.commit();
            continue;
        }
        request_fragment(rec);
        return;
    }
    // Ends the run explicitly, because a caller may still own the holder for a moment. Without
    // this, a restore_images() call in that gap would see a run in progress and do nothing.
    restore_run_.reset();
}

// Asks for the current fragment by the hash of its encrypted form. The handle must be null here,
// for that is how the shared reply handler recognises the answer to this call.
void BackupConnection::request_fragment(boost::shared_ptr<download_struct> const& rec) {
    json::object args;
    args[dl_hash] = member(rec->fragments[rec->current], dl_cipherhash);
    auto self = shared_from_this();
    call_async(
        "startDownloadImage", args,
        [self, rec](json::object const& reply) { self->download_image_handler(reply, rec, false); },
        log_level::info);
}

void BackupConnection::request_image_chunk(boost::shared_ptr<download_struct> const& rec) {
    // The offset is what has arrived so far, so chunks are requested strictly one at a time, and a
    // short chunk just moves the next offset by less.
    std::uint64_t const offset = rec->data.size();
    // With 150000 bytes the offsets are 0, 65536 and 131072 if full chunks arrive; only the third
    // request is marked complete, as 131072 + 65536 reaches past the end. The reply callback
    // carries the same mark.
    bool const complete = offset + download_chunk_size >= rec->size;
    json::object args;
    args[dl_handle] = rec->handle;
    args[dl_offset] = json::value(offset);
    args[dl_size] = json::value(download_chunk_size);
    args[dl_complete] = json::value(complete);
    auto self = shared_from_this();
    call_async(
        "downloadChunk", args,
        [self, rec, complete](json::object const& reply) {
            self->download_image_handler(reply, rec, complete);
        },
        complete ? log_level::info : log_level::debug);
}

void BackupConnection::record_restore_failure(Data::Lib::ImageId id) {
    Notifier n(db_);
    Images w(db_);
    w.restore_flag_.set(Images::restore_failed);
    // Only a photo still marked is set to failed; a flag changed during the download keeps its new
    // value.
    w.updateWhere(w.imageid == id && w.restore_flag_ == Images::restore_requested);
    n.SetCounter(json::string("ImagesToRestore"), images_to_restore(db_));
    n.commit();
}

// Serves the replies of both calls: with a null handle it expects the answer to
// startDownloadImage, otherwise a chunk. Each reply leads to the next chunk, the next fragment, or
// the saving of the photo and the start of the next one.
void BackupConnection::download_image_handler(json::object const& reply,
                                              boost::shared_ptr<download_struct> const& rec, bool complete) {
    // A reply without an integer code counts as -1 and so as a failure.
    long long const code = member(reply, dl_code).get_safe<long long>(-1);
    if (code != 0) {
        APPLOG(log_level::warning) << "backup: download call failed (" << code << ") "
                                   << member(reply, dl_error).get_safe<json::string>(json::string()).str();
        // A call cut off by shutdown says nothing about the photo, so its mark stays for a later
        // run.
        if (shutdown_) return;
        record_restore_failure(rec->id);
        download_lock lock(download_mutex_);
        start_image_download(lock, rec->hold);
        return;
    }
    if (shutdown_) {
        APPLOG(log_level::info) << "backup: connection shutdown";
        return;
    }
    download_lock lock(download_mutex_);
    // Gives up this photo and starts the next under the lock already held. Callers return right
    // after it, since the record is finished.
    auto const fail = [&] {
        record_restore_failure(rec->id);
        start_image_download(lock, rec->hold);
    };

    if (rec->handle.is_null()) {
        APPLOG_ASSERT(rec->data.empty());
        APPLOG_ASSERT(!complete);
        json::value const data = member(reply, dl_data);
        if (data.is_type<json::object>()) {
            json::object const& d = data.get<json::object>();
            json::value const size = member(d, dl_size);
            // A missing, non-integer or non-positive size leaves the handle null, so it ends in
            // the same failure as a null handle from the server.
            if (size.is_type<long long>() && size.get<long long>() > 0) {
                rec->size = static_cast<std::uint64_t>(size.get<long long>());
                rec->handle = member(d, dl_handle);
                rec->data.reserve(static_cast<std::size_t>(std::min(rec->size, download_reserve_limit)));
            }
        }
        if (rec->handle.is_null()) {
            APPLOG(log_level::warning) << "backup: download call returned null handle";
            fail();
            return;
        }
        request_image_chunk(rec);
        return;
    }

    json::binary const chunk = member(reply, dl_data).to_binary();
    // The total never exceeds the announced size, so the subtraction cannot wrap: at 131072 of
    // 150000 bytes, at most 18928 more are accepted. An empty chunk passes only when everything is
    // already here, as when an earlier chunk brought more than was asked and this request merely
    // carried the complete mark.
    if ((chunk.empty() && rec->data.size() < rec->size) || chunk.size() > rec->size - rec->data.size()) {
        APPLOG(log_level::warning) << "backup: invalid chunk from server for image: " << rec->id.value();
        rec->handle = json::value();
        rec->data.clear();
        fail();
        return;
    }
    rec->data.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
    if (!complete) {
        request_image_chunk(rec);
        return;
    }

    // Back to the state in which the next reply is taken as the answer to startDownloadImage.
    rec->handle = json::value();
    json::binary const ciphertext(std::move(rec->data));
    // A moved-from string has unspecified content; clearing it makes sure the next fragment starts
    // at offset 0.
    rec->data.clear();
    try {
        json::object& f = rec->fragments[rec->current];
        f[dl_plaintext] = json::value(
            Images::decrypt_fragment(ciphertext, member(f, dl_plainhash).get<json::string>().str()));
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "backup: decrypt failed after fetching fragment: " << rec->id.value()
                                   << " (" << e.what() << ")";
        if (!shutdown_) fail();
        return;
    }
    // Plaintexts collect in the record, and nothing reaches the disk until every fragment has been
    // decrypted.
    if (++rec->current < rec->fragments.size()) {
        request_fragment(rec);
        return;
    }
    // Saving precedes the flag update, so if it throws, the photo is not recorded as restored.
    save_downloaded_image(*rec);
    {
        Notifier n(db_);
        Images w(db_);
        w.restore_flag_.set(Images::no_restore);
        w.updateWhere(w.imageid == rec->id);
        n.SetCounter(json::string("ImagesToRestore"), images_to_restore(db_));
        n.commit();
    }
    start_image_download(lock, rec->hold);
}

// ---- saving

void BackupConnection::save_downloaded_image(download_struct& rec) {
    APPLOG(log_level::debug) << "backup: save_downloaded_image() start";
    fs::path const base = Data::LibDB::folder_of(db_);
    // Joined to an empty base, the target would become relative to the process's working
    // directory.
    if (base.empty()) throw std::runtime_error("empty library base path");
    json::array targets = rec.targets;
    // An empty object names no path, so target_components() supplies the default name and one file
    // is still written.
    if (targets.empty()) targets.push_back(json::value(json::object()));

    for (auto const& target_value : targets) {
        json::object const& target = target_value.get<json::object>();
        std::vector<std::string> const components = target_components(target, rec.id);
        {
            std::string joined;
            for (auto const& c : components)
                joined += (joined.empty() ? "" : "/") + c;
            APPLOG(log_level::debug) << "backup: restore image: " << joined;
        }
        fs::path dir = base;
        // Every component but the last is a folder: "2020/rome/a.jpg" walks through "2020" and
        // "rome". Each step continues from the folder actually chosen, which may be "2020-0".
        for (std::size_t i = 0; i + 1 < components.size(); ++i)
            dir = restore_folder(dir, components[i]);

        fs::path const leaf(components.back());
        // The number goes before the extension: "a.jpg" is followed by "a-0.jpg" and "a-1.jpg".
        std::string const stem = leaf.stem().string();
        std::string const extension = leaf.extension().string();
        json::value const date = member(target, json::string("date"));
        bool saved = false;
        for (int n = -1; n < name_candidates && !saved; ++n) {
            fs::path const final_path =
                dir / (n < 0 ? stem + extension : stem + "-" + std::to_string(n) + extension);
            fs::path const tmp_path = final_path.string() + ".tmp";
            // Both names must be free, so a temporary file left by an interrupted run moves this
            // one on to the next number.
            if (type_of(final_path) != fs::file_type::not_found ||
                type_of(tmp_path) != fs::file_type::not_found)
                continue;
            APPLOG(log_level::debug) << "backup: writing to: " << tmp_path.string();
            int const fd =
                ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd < 0) {
                // The name was taken between the test and the open; the next candidate is tried.
                if (errno == EEXIST) continue;
                throw std::runtime_error("file write error");
            }
            // Nothing half-written stays behind: the temporary file goes with any failure.
            auto const discard = [&](std::string const& why) {
                ::close(fd);
                ::unlink(tmp_path.c_str());
                throw std::runtime_error(why);
            };
            for (auto const& f : rec.fragments)
                if (!write_all(fd, member(f, dl_plaintext).get<json::binary>())) discard("file write error");
            // The date is set before the rename, so the photo appears under its final name with
            // its time already right.
            if (!date.is_null()) {
                std::time_t when = 0;
                try {
                    when = restore_time(date);
                } catch (std::exception const& e) {
                    discard(e.what());
                }
                APPLOG(log_level::debug) << "backup: set modifed time: " << when;
                // The first entry is the access time, which is left alone; the second is the
                // modification time.
                timespec const times[2] = {{0, UTIME_OMIT}, {when, 0}};
                if (::futimens(fd, times) != 0) discard("cannot set modification time");
            }
            // close can report a write error that came late. The descriptor is given up either
            // way, so this path removes the file itself instead of calling discard, which would
            // close it again.
            if (::close(fd) != 0) {
                ::unlink(tmp_path.c_str());
                throw std::runtime_error("file write error");
            }
            APPLOG(log_level::debug) << "backup: rename to: " << final_path.string();
            if (::renameat2(AT_FDCWD, tmp_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) !=
                0) {
                // Saved first, because unlink may overwrite errno.
                int const e = errno;
                ::unlink(tmp_path.c_str());
                if (e == EEXIST) continue; // taken meanwhile: the next candidate
                throw std::runtime_error("rename failed: " + std::string(std::strerror(e)));
            }
            saved = true;
        }
        // Reached only when every numbered candidate was passed over.
        if (!saved) throw std::runtime_error("no free file name for " + leaf.string());
    }
    APPLOG(log_level::debug) << "backup: save_downloaded_image() done";
}

// ---- library download

json::binary BackupConnection::download_library(hold_token const&, std::string const& id) {
    if (shutdown_) throw comm::connection_failure("connection shutdown");
    // Applies to each call separately, so a library of many chunks may take far longer than this
    // in total.
    boost::posix_time::time_duration const wait =
        boost::posix_time::milliseconds(settings_.call_timeout.count());
    json::object args;
    args[json::string("id")] = json::value(json::string(id));
    json::value const reply = call_sync(json::string("startDownloadLibrary"), args, wait, log_level::info);
    json::object const& d = reply.get<json::object>();
    long long const announced = member(d, dl_size).get<long long>();
    // Checked before the conversion to unsigned, which would turn -1 into a huge size.
    if (announced < 0) throw std::runtime_error("invalid size from server");
    json::value const handle = member(d, dl_handle);
    if (handle.is_null()) throw std::runtime_error("null handle from server");
    std::uint64_t const size = static_cast<std::uint64_t>(announced);

    // Reports progress in bytes against the announced total, before each chunk and once at the
    // end.
    auto const status = [size](std::uint64_t complete, bool done) {
        json::object s;
        s[json::string("action")] = json::value("LibraryInstanceDownload");
        s[json::string("total")] = json::value(size);
        s[json::string("complete")] = json::value(complete);
        s[json::string("step")] = json::value(done ? "download complete" : "downloading");
        s[json::string("localizationId")] = json::value(done ? 111 : 110);
        comm::state::send_call_status(json::value(std::move(s)));
    };
    std::string buffer;
    buffer.reserve(static_cast<std::size_t>(std::min(size, download_reserve_limit)));
    // The buffer never grows past size, and each round adds at least one byte, so the loop ends. A
    // size of 0 skips it, reports completion and returns an empty binary.
    while (buffer.size() < size) {
        status(buffer.size(), false);
        json::object chunk_args;
        chunk_args[dl_handle] = handle;
        chunk_args[dl_offset] = json::value(static_cast<std::uint64_t>(buffer.size()));
        chunk_args[dl_size] = json::value(download_chunk_size);
        // Marks the request that can reach the end: for 65536 bytes that is already the first, at
        // offset 0.
        chunk_args[dl_complete] = json::value(buffer.size() + download_chunk_size >= size);
        // Here the result itself holds the bytes, whereas the photo handler takes them from the
        // "data" member of its reply.
        json::binary const chunk =
            call_sync(json::string("downloadChunk"), chunk_args, wait, log_level::info).to_binary();
        // Bytes are still missing at this point, so an empty chunk is an error; accepting it would
        // repeat the same request without end.
        if (chunk.empty() || chunk.size() > size - buffer.size())
            throw std::runtime_error("invalid chunk from server");
        buffer.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
    }
    status(size, true);
    return json::binary(std::move(buffer));
}

} // namespace Logic
