// The peer monitor's library commit hook runs after every commit of the library database. Measured: a
// one-row album edit committed through the layer on a library whose account has a permission table, on a
// connection that carries the hook of a live monitor, against the same edit on a connection without it.
// The monitor's relay end is a loopback connection to a socket that only reads. Items are commits.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/PeerMonitor.hpp"
#include "bench_rows.hpp"
#include "comm/server.hpp"
#include "comm/state.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "library_bench_support.hpp"

namespace {

struct relay_end : comm::state {};

// A user database and two libraries, one of which gets the hook; a monitor on a loopback link.
struct setup {
    db_bench::bench_dir dir;
    boost::shared_ptr<comm::tcp_server> server;
    int client = -1;
    std::vector<boost::shared_ptr<relay_end>> made;
    std::mutex mutex;
    boost::shared_ptr<Logic::PeerMonitor> monitor;
    boost::shared_ptr<Data::LibDB> hooked;
    boost::shared_ptr<Data::LibDB> other;
    dba::db_sqlite plain;

    setup() {
        library_bench::make_user_database(dir.path);
        {
            auto u = Data::UserDB::get();
            dba::unique_transaction t(*u);
            Data::User::Config(*u).setValue("reg/user/AccountId", json::value("acct"));
            t.read_handle().exec("INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'p1', 0)");
            t.commit();
        }
        std::filesystem::create_directories(dir.path / "hooked");
        std::filesystem::create_directories(dir.path / "plain");
        hooked = Data::LibDB::create(dir.path / "hooked");
        other = Data::LibDB::create(dir.path / "plain");
        plain = dba::db_sqlite(*other);
        for (dba::db_sqlite const& db : {dba::db_sqlite(*hooked), plain}) {
            dba::unique_transaction t(db);
            Data::Lib::Config(db).ensureAlbumPermissionsTable("acct");
            t.read_handle().exec("INSERT INTO albums(albumid, album_parentid, album_type, album_name) "
                                 "VALUES (1, NULL, 'fixed', 'a')");
            t.commit();
        }
        server = comm::tcp_server::create(1, boost::none, true);
        server->start(
            [this](boost::shared_ptr<comm::connection> const&, comm::protocol::protocol_type) {
                auto s = boost::make_shared<relay_end>();
                std::lock_guard<std::mutex> g(mutex);
                made.push_back(s);
                return boost::shared_ptr<comm::message_processor>(s);
            },
            0);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
        std::string const hello =
            "{\"type\":1,\"id\":1,\"method\":\"version\",\"args\":{\"protocolVersion\":1}}\n";
        if (::send(client, hello.data(), hello.size(), 0) != static_cast<ssize_t>(hello.size()))
            throw std::runtime_error("send");
        char reply[512];
        if (::recv(client, reply, sizeof reply, 0) <= 0) throw std::runtime_error("recv");
        std::lock_guard<std::mutex> g(mutex);
        monitor = Logic::PeerMonitor::create(made.at(0));
        // The announcement finds no online engine of the peer; the hook goes on the current library's
        // connection.
        monitor->send_library(Data::User::PeerId(1));
    }
};

setup& shared() {
    static setup* s = new setup; // lives to the end of the process: its threads may still run at exit
    return *s;
}

void edit(benchmark::State& state, dba::db_sqlite const& db) {
    int n = 0;
    for (auto _ : state) {
        dba::unique_transaction t(db);
        Data::Lib::Albums a(db);
        a.album_name.set(std::string("name ") + std::to_string(++n));
        a.updateWhere(a.albumid == Data::Lib::AlbumId(1));
        t.commit();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AlbumEditWithHook(benchmark::State& state) {
    edit(state, *shared().hooked);
}
BENCHMARK(BM_AlbumEditWithHook)->Unit(benchmark::kMicrosecond);

void BM_AlbumEditWithoutHook(benchmark::State& state) {
    edit(state, shared().plain);
}
BENCHMARK(BM_AlbumEditWithoutHook)->Unit(benchmark::kMicrosecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("album edit commit with the peer library hook", "BM_AlbumEditWithHook",
             "BM_AlbumEditWithoutHook", "time", "within 1.05");

BENCHMARK_MAIN();
