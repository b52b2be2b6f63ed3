// The peer library session on a library of 100,000 photos (present, not hidden, each in one or two of
// 5,000 albums of a random tree) with album rules for 20 active peers (their own rules and those of 4
// peer groups):
// - a peer's "photos" at requestedDetails 0 and 2, against the local interface's "photos" with an
//   "albumids" query that names the albums the peer may see, so that both list the same photos;
// - a peer's "albums" with image and album counts (no reference);
// - "getPhotoBlock" over a 20 MB file, dispatched in process at 16384 and 65536 bytes a block, stepping
//   through the file, against pread of the same blocks on a descriptor opened once;
// - the fixed cost of one block call, stage by stage as the method runs them: who the caller is (the
//   user database), the permission check on a library transaction, the photo's query, and the read; the
//   photo's query also under the condition over the whole grant that listings use, as its reference.
// Items are photos listed, albums listed or bytes read.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>

#include "Data/LibDB.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/LocalUI.hpp"
#include "Logic/PeerState.hpp"
#include "bench_rows.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "db_bench_support.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "library_bench_support.hpp"

namespace {

constexpr int albums = 5000;
constexpr int photos = 100000;
constexpr int peers = 20;
constexpr int groups = 4;
constexpr std::int64_t block_file_size = 20 * 1024 * 1024;
// The peer whose calls are measured.
constexpr long long measured_peer = 3;
char const* const account = "acct";

using library_bench::exec;
using library_bench::open_library;

std::string peer_account(int p) {
    return "peer-" + std::to_string(p);
}
std::string group_guid(int g) {
    return "group-" + std::to_string(g);
}

// The library (current for the whole run), the user database with the peers, and the file of photo 1.
struct library_file {
    db_bench::bench_dir dir;
    std::filesystem::path folder = dir.path / "Library";
    std::filesystem::path block_file = dir.path / "big.jpg";
    std::string block_hash;
    boost::shared_ptr<Data::LibDB> lib;
    // The interface's query naming the albums the measured peer may see, and how many photos it lists.
    std::string album_query;

    library_file() {
        comm::global_event_pool().pool().start_threads(1);
        Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir.path / "user");
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, dir.path / "thumbs");
        std::filesystem::create_directories(dir.path / "thumbs");
        Data::UserDB::create();
        {
            auto u = Data::UserDB::get();
            dba::unique_transaction t(*u);
            Data::User::Config(*u).setValue("reg/user/AccountId", json::value(account));
            std::string sql;
            for (int g = 1; g <= groups; ++g)
                sql += "INSERT INTO peer_groups(groupid, group_guid, group_name) VALUES (" + std::to_string(g) +
                       ", '" + group_guid(g) + "', 'g');";
            for (int p = 1; p <= peers; ++p) {
                sql += "INSERT INTO peers(peerid, account_id, peer_state) VALUES (" + std::to_string(p) + ", '" +
                       peer_account(p) + "', 0);";
                sql += "INSERT INTO peers_in_groups(groupid, peerid) VALUES (" +
                       std::to_string(p % groups + 1) + ", " + std::to_string(p) + ");";
            }
            t.read_handle().exec(sql);
            t.commit();
        }

        {
            std::vector<char> bytes(1 << 20);
            std::mt19937 rng(83);
            std::ofstream out(block_file, std::ios::binary);
            for (std::int64_t written = 0; written < block_file_size; written += bytes.size()) {
                for (char& c : bytes)
                    c = static_cast<char>(rng());
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
        }
        block_hash = Data::Lib::file_hash(boost::filesystem::path(block_file.string()));

        std::filesystem::path const data = folder / "Vellumo Data";
        std::filesystem::create_directories(data);
        std::string table;
        {
            dba::db_sqlite db = open_library(data);
            dba::unique_transaction t(db);
            Data::Lib::Config config(db);
            table = config.ensureAlbumPermissionsTable(account);
            config.setAccountValue(account, "/sharing/enable", json::value(true));
            t.commit();
        }
        sqlite3* h = nullptr;
        sqlite3_open((data / "library.db").string().c_str(), &h);
        std::mt19937 rng(8300);
        auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        exec(h, "BEGIN;");
        for (int a = 1; a <= albums; ++a) {
            bool const top = a == 1 || pick(1, 100) <= 10;
            exec(h, "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES (" +
                        std::to_string(a) + ", " + (top ? "NULL" : std::to_string(pick(1, a - 1))) +
                        ", 'event', 'album " + std::to_string(a) + "');");
        }
        for (int i = 1; i <= photos; ++i) {
            std::string const id = std::to_string(i);
            std::string const size = i == 1 ? std::to_string(block_file_size) : "1";
            exec(h, "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                    "add_date, present, hidden, caption) VALUES (" +
                        id + ", " + size + ", '" + (i == 1 ? block_hash : "h" + id) + "', 40, 30, '" + std::to_string(1990 + i % 30) +
                        "0101T000000', '20200101T000000', 1, 0, 'photo " + id + "');");
            exec(h, "INSERT INTO image_files(file_path, imageid) VALUES ('" +
                        (i == 1 ? block_file.string() : "photos/" + id + ".jpg") + "', " + id + ");");
            // Photo 1 is in the first album, which the measured peer's own rule allows.
            exec(h, "INSERT OR IGNORE INTO album_images(albumid, imageid) VALUES (" +
                        std::to_string(i == 1 ? 1 : pick(1, albums)) + ", " + id + ");");
            if (i > 1 && pick(1, 2) == 1)
                exec(h, "INSERT OR IGNORE INTO album_images(albumid, imageid) VALUES (" +
                            std::to_string(pick(1, albums)) + ", " + id + ");");
        }
        // Each peer and each group allows a few albums with what is below them, and denies one album.
        auto const rule = [&](int album, std::string const& entity, int permission) {
            exec(h, "INSERT INTO " + table + " VALUES (NULL, " + std::to_string(album) + ", '" + entity +
                        "', " + std::to_string(permission) + ");");
        };
        for (int p = 1; p <= peers; ++p) {
            for (int n = 0; n < 3; ++n)
                rule(pick(1, albums), peer_account(p), Data::Lib::AlbumsPermissions::allow);
            rule(pick(1, albums), peer_account(p), Data::Lib::AlbumsPermissions::deny);
        }
        rule(1, peer_account(measured_peer), Data::Lib::AlbumsPermissions::allow);
        for (int g = 1; g <= groups; ++g)
            for (int n = 0; n < 2; ++n)
                rule(pick(1, albums), group_guid(g), Data::Lib::AlbumsPermissions::allow);
        exec(h, "COMMIT;");
        // The schema is the current one: opening the library upgrades nothing.
        exec(h, "PRAGMA user_version = " + std::to_string(Data::LibDB::version) + ";");
        sqlite3_close(h);

        lib = Data::LibDB::open(folder, true);
        {
            // The file's date as an import records it: the file is found without reading it.
            dba::db_sqlite const db(*lib);
            dba::unique_transaction t(db);
            Data::Lib::ImagesFiles files(db);
            boost::filesystem::path const p(block_file.string());
            files.file_date.set(boost::posix_time::from_time_t(boost::filesystem::last_write_time(p)));
            files.updateWhere(files.imageid == Data::Lib::ImageId(1));
            t.commit();
        }
        auto const info = Logic::PeerState::read_peer_info(Data::User::PeerId(measured_peer));
        dba::db_sqlite const db(*lib);
        dba::shared_transaction t(db);
        auto const list =
            Data::Lib::AlbumsPermissions(db, table).lookup_permissions(info.peer_account, info.peer_groups);
        std::string ids;
        for (int a = 1; a <= albums; ++a)
            if (list.albums.count(Data::Lib::AlbumId(a)) == static_cast<std::size_t>(list.is_allow_list))
                ids += (ids.empty() ? "" : ",") +
                       json::encode_json(Data::Lib::AlbumId::to_json(Data::Lib::AlbumId(a))).str();
        album_query = R"([{"albumids":[)" + ids + "]}]";
    }
    ~library_file() {
        lib.reset();
        Data::LibDB::close();
        Data::UserDB::close();
    }
};

library_file& file() {
    static library_file f;
    return f;
}

json::object args_of(std::string const& text) {
    return json::decode_json(json::string(text)).get<json::object>();
}

boost::shared_ptr<Logic::PeerState> peer_session() {
    return Logic::PeerState::create(Data::User::PeerId(measured_peer), {});
}

void list_photos(benchmark::State& state, comm::state& session, json::object const& args) {
    std::size_t listed = 0;
    for (auto _ : state) {
        json::value const v = session.dispatch_call(json::string("photos"), args, {}).to_value();
        listed = v.get<json::array>().size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["photos"] = static_cast<double>(listed);
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * listed));
}

void BM_PeerPhotos(benchmark::State& state) {
    file();
    auto const session = peer_session();
    list_photos(state, *session,
                args_of(R"({"Query":[],"requestedDetails":)" + std::to_string(state.range(0)) + "}"));
}
BENCHMARK(BM_PeerPhotos)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_InterfacePhotos(benchmark::State& state) {
    file();
    boost::shared_ptr<Logic::LocalUI> session(new Logic::LocalUI, Logic::LocalUI::deleter());
    list_photos(state, *session,
                args_of(R"({"Query":)" + file().album_query + R"(,"requestedDetails":)" +
                        std::to_string(state.range(0)) + "}"));
}
BENCHMARK(BM_InterfacePhotos)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_PeerAlbumsWithCounts(benchmark::State& state) {
    file();
    auto const session = peer_session();
    json::object const args = args_of(R"({"ImageCounts":true,"AlbumCounts":true})");
    std::size_t listed = 0;
    for (auto _ : state) {
        json::value const v = session->dispatch_call(json::string("albums"), args, {}).to_value();
        listed = v.get<json::array>().size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["albums"] = static_cast<double>(listed);
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * listed));
}
BENCHMARK(BM_PeerAlbumsWithCounts)->Unit(benchmark::kMillisecond);

// The offset of the next block, stepping through the file and starting again at its end.
struct block_steps {
    std::int64_t size;
    std::int64_t offset = 0;
    std::int64_t next() {
        std::int64_t const o = offset;
        offset += size;
        if (offset >= block_file_size) offset = 0;
        return o;
    }
};

void BM_PeerPhotoBlock(benchmark::State& state) {
    file();
    auto const session = peer_session();
    // The arguments of every block of the file, made before the timing starts.
    std::string const prefix = R"({"FileHash":")" + file().block_hash + R"(","Size":)" +
                               std::to_string(state.range(0)) + R"(,"Offset":)";
    std::vector<json::object> blocks;
    for (std::int64_t o = 0; o < block_file_size; o += state.range(0))
        blocks.push_back(args_of(prefix + std::to_string(o) + "}"));
    std::size_t next = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        json::object const& args = blocks[next];
        next = (next + 1) % blocks.size();
        std::size_t n = 0;
        try {
            n = session->dispatch_call(json::string("getPhotoBlock"), args, {}).to_value().get<json::binary>().size();
        } catch (std::exception const& e) {
            state.SkipWithError(e.what());
            return;
        }
        if (n != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("short block");
            return;
        }
        bytes += n;
    }
    state.SetBytesProcessed(static_cast<long long>(bytes));
}
BENCHMARK(BM_PeerPhotoBlock)->Arg(16384)->Arg(65536)->Unit(benchmark::kMicrosecond);

void BM_PreadBlock(benchmark::State& state) {
    file();
    int const fd = ::open(file().block_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("open");
        return;
    }
    block_steps steps{state.range(0)};
    std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        ssize_t const n = ::pread(fd, buffer.data(), buffer.size(), steps.next());
        if (n != static_cast<ssize_t>(buffer.size())) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        bytes += static_cast<std::size_t>(n);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<long long>(bytes));
}
BENCHMARK(BM_PreadBlock)->Arg(16384)->Arg(65536)->Unit(benchmark::kMicrosecond);

// The stages of one block call, each alone, written as the method runs them.
void BM_BlockStageIdentify(benchmark::State& state) {
    file();
    for (auto _ : state)
        benchmark::DoNotOptimize(Logic::PeerState::read_peer_info(Data::User::PeerId(measured_peer)));
}
BENCHMARK(BM_BlockStageIdentify)->Unit(benchmark::kMicrosecond);

void BM_BlockStagePermission(benchmark::State& state) {
    file();
    auto const info = Logic::PeerState::read_peer_info(Data::User::PeerId(measured_peer));
    for (auto _ : state) {
        dba::db_sqlite const db = Logic::PeerState::library_db();
        dba::shared_transaction t(db);
        Logic::PeerState::permission_check check(db, info);
        Data::Lib::Images images(db);
        benchmark::DoNotOptimize(check.named_image_condition(images.imageid));
    }
}
BENCHMARK(BM_BlockStagePermission)->Unit(benchmark::kMicrosecond);

// The photo's row under the permission condition (range(0) 0), and with the lookup of its file that
// follows it (1).
void BM_BlockStageImageQuery(benchmark::State& state) {
    file();
    auto const info = Logic::PeerState::read_peer_info(Data::User::PeerId(measured_peer));
    dba::db_sqlite const db = Logic::PeerState::library_db();
    dba::shared_transaction t(db);
    Logic::PeerState::permission_check check(db, info);
    Data::Lib::Images images(db);
    dba::sql_boolean const allowed = check.named_image_condition(images.imageid);
    std::string path;
    for (auto _ : state) {
        unsigned const found = dba::query(dba::select(images.imageid, images.file_size, images.file_hash),
                                          images.file_hash == file().block_hash && images.present &&
                                              !images.hidden && allowed);
        if (found != 1) {
            state.SkipWithError("image not found");
            return;
        }
        if (state.range(0) == 1) {
            path = images.get_file_path().string();
            if (path.empty()) {
                state.SkipWithError("file not found");
                return;
            }
        }
        benchmark::DoNotOptimize(path);
    }
}
BENCHMARK(BM_BlockStageImageQuery)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The photo's row under the condition over the whole grant (the one that listings use), which a block
// call had before it named its photo: the reference of the per-photo condition above.
void BM_BlockStageImageQueryWholeGrant(benchmark::State& state) {
    file();
    auto const info = Logic::PeerState::read_peer_info(Data::User::PeerId(measured_peer));
    dba::db_sqlite const db = Logic::PeerState::library_db();
    dba::shared_transaction t(db);
    Logic::PeerState::permission_check check(db, info);
    Data::Lib::Images images(db);
    dba::sql_boolean const allowed = check.image_condition(images.imageid);
    for (auto _ : state) {
        unsigned const found = dba::query(dba::select(images.imageid, images.file_size, images.file_hash),
                                          images.file_hash == file().block_hash && images.present &&
                                              !images.hidden && allowed);
        if (found != 1) {
            state.SkipWithError("image not found");
            return;
        }
    }
}
BENCHMARK(BM_BlockStageImageQueryWholeGrant)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_BlockStageRead(benchmark::State& state) {
    file();
    block_steps steps{16384};
    for (auto _ : state) {
        std::ifstream in(file().block_file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(steps.next()));
        std::vector<char> bytes(16384);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        json::value const v(stdx::binary(bytes.data(), static_cast<std::size_t>(in.gcount())));
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<long long>(state.iterations() * 16384));
}
BENCHMARK(BM_BlockStageRead)->Unit(benchmark::kMicrosecond);

} // namespace

// The rows of bench/run.sh's table. Arguments: requestedDetails; bytes a block.
VL_BENCH_ROW("peer photos vs interface photos, details 0", "BM_PeerPhotos/0", "BM_InterfacePhotos/0", "time",
             "within 1.5");
VL_BENCH_ROW("peer photos vs interface photos, details 2", "BM_PeerPhotos/2", "BM_InterfacePhotos/2", "time",
             "within 1.5");
VL_BENCH_ROW("peer albums with both counts", "BM_PeerAlbumsWithCounts", "", "time", "");
VL_BENCH_ROW("getPhotoBlock vs pread, bytes ", "BM_PeerPhotoBlock/*", "BM_PreadBlock/*", "time", "");
VL_BENCH_ROW("block call stage: identification", "BM_BlockStageIdentify", "", "time", "");
VL_BENCH_ROW("block call stage: permission check", "BM_BlockStagePermission", "", "time", "");
VL_BENCH_ROW("block call stage: image query (per-photo vs whole-grant condition)", "BM_BlockStageImageQuery/0",
             "BM_BlockStageImageQueryWholeGrant", "time", "");
VL_BENCH_ROW("block call stage: image query and file lookup", "BM_BlockStageImageQuery/1", "", "time", "");
VL_BENCH_ROW("block call stage: read of 16384 bytes", "BM_BlockStageRead", "", "time", "");

BENCHMARK_MAIN();
