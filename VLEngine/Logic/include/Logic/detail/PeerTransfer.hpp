#pragma once
// The two small machines of a photo transfer, for the monitor's transfer unit and its tests.
//
// A photo_downloader copies one file from a peer engine into a destination file with "getPhotoBlock",
// 16384 bytes per request, one request in flight. A peer is attached to fetch and detached to pause; a
// later attach, to the same engine or another engine of the account, goes on at the stored offset. A
// reply made through a peer that has since been detached or replaced is dropped, so no byte is written
// twice. Before anything is written a code-0 reply must carry binary data, non-empty while the file is
// short of its size, that does not take the file past its size; any other reply is an error reply.
// Sizes and offsets are held at full width.
//
// A thumb_download is the reply handler of one "getThumbnail": it stores the thumbnail once, with the
// photo's serial number + 1, and never replaces one.
//
// Lock order: the monitor's mutex before a downloader's. A reply handler releases the downloader's mutex
// before it calls the monitor, and holds it during no database work or peer call.

#include "Logic/PeerMonitor.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace Logic {

struct PeerMonitor::photo_downloader {
    // The block every request asks for.
    static constexpr std::uint64_t block_size = 16384;

    struct peer_info {
        std::string account_id;
        std::string engine_id;
        peer_link handle;
    };
    // The reply handler of one block call.
    struct request {
        boost::weak_ptr<photo_downloader> downloader;
        boost::weak_ptr<peer_info> peer;
        void operator()(json::object const& reply) const;
    };

    // Opens the destination file, truncating it; std::runtime_error "failed to create destination file"
    // when it cannot be written.
    photo_downloader(boost::weak_ptr<PeerMonitor> monitor, dba::db_sqlite db, Data::Lib::ImageId image_id,
                     std::filesystem::path path, std::string file_hash, std::uint64_t file_size);

    // Attaches a copy of the peer and asks it for the block at the current offset.
    static void attach_peer(boost::shared_ptr<photo_downloader> const& d, peer_info const& peer);
    // Replies to calls made before are dropped from now on.
    void detach_peer();
    boost::shared_ptr<peer_info> get_peer();
    // Closes and deletes the destination file; only on a detached downloader.
    void erase_file();
    std::uint64_t bytes_written();

    boost::weak_ptr<PeerMonitor> const monitor;
    dba::db_sqlite const db;
    Data::Lib::ImageId const image_id;
    std::filesystem::path const path;
    std::string const file_hash;
    std::uint64_t const file_size;

  private:
    json::object block_args() const;

    // Guards offset, stream and peer.
    std::mutex mutex;
    std::uint64_t offset = 0;
    std::ofstream stream;
    // Empty while paused.
    boost::shared_ptr<peer_info> peer;
};

struct PeerMonitor::thumb_download {
    thumb_download(boost::weak_ptr<PeerMonitor> m, dba::db_sqlite d, std::string engine,
                   Data::Lib::ImageId image)
        : monitor(std::move(m)), db(std::move(d)), engine_id(std::move(engine)), image_id(image) {}
    void operator()(json::object const& reply) const;

    boost::weak_ptr<PeerMonitor> monitor;
    dba::db_sqlite db;
    std::string engine_id;
    Data::Lib::ImageId image_id;
};

} // namespace Logic
