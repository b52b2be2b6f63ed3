// "albumsGetPermissions" on the lowest album of a chain of 1,000 event albums, each the parent of the next,
// on a local interface session. The argument is the spacing of the albums that hold an Allow entry for one
// peer: 0 for none (the walk reads every level and ends at the library root's policy, one level in the
// reply), 10 for every tenth album (a reply of 100 nested levels), 1 for every album (1,000 nested levels).
// Items are levels walked.

#include <benchmark/benchmark.h>

#include "Data/LibDB.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/LocalUI.hpp"
#include "bench_rows.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "library_bench_support.hpp"
#include "session_call.hpp"
#include "sqlite/db.hpp"
#include "json/json_decoder.hpp"

#include <boost/pointer_cast.hpp>

#include <map>
#include <memory>
#include <string>

namespace {

constexpr int depth = 1000;

struct chain_library {
    db_bench::bench_dir dir;
    boost::shared_ptr<Data::LibDB> lib;
    boost::shared_ptr<Logic::LocalUI> session;

    explicit chain_library(int spacing) {
        library_bench::make_user_database(dir.path);
        {
            auto udb = Data::UserDB::get();
            dba::db_sqlite const user(*udb);
            dba::unique_transaction t(user);
            Data::User::Config(user).setValue("reg/user/AccountId", json::value("me"));
            t.read_handle().exec("INSERT INTO peers(peerid, account_id) VALUES (1, 'p1')");
            t.commit();
        }
        std::filesystem::create_directories(dir.path / "lib");
        lib = Data::LibDB::create(dir.path / "lib");
        std::string sql = "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES ";
        for (int a = 1; a <= depth; ++a)
            sql += (a > 1 ? ",(" : "(") + std::to_string(a) + "," + (a > 1 ? std::to_string(a - 1) : "NULL") +
                   ",'event','a" + std::to_string(a) + "')";
        {
            dba::unique_transaction t(*lib);
            t.read_handle().exec(sql + ";");
            t.commit();
        }
        session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
        call("albumsSetPermissions", R"({"Policy":1})");
        if (spacing > 0)
            for (int a = 1; a < depth; a += spacing)
                call("albumsSetPermissions",
                     R"({"AlbumId":)" + std::to_string(a * 16 + 3) + R"(,"Allow":[{"r":1}]})");
    }
    ~chain_library() {
        session.reset();
        lib.reset();
        Data::LibDB::close();
        Data::UserDB::close();
    }

    json::value call(std::string const& method, std::string const& args) {
        return bench_session::call(*session, method, args);
    }
};

// One library per spacing, made on first use; only one library is current at a time.
chain_library& chain(int spacing) {
    static std::map<int, std::unique_ptr<chain_library>> made;
    auto& slot = made[spacing];
    if (!slot) {
        made.clear();
        auto& fresh = made[spacing];
        fresh = std::make_unique<chain_library>(spacing);
        return *fresh;
    }
    return *slot;
}

void BM_albums_get_permissions_chain(benchmark::State& state) {
    chain_library& c = chain(static_cast<int>(state.range(0)));
    std::string const args = R"({"AlbumId":)" + std::to_string(depth * 16 + 3) + "}";
    for (auto _ : state) {
        json::value reply = c.call("albumsGetPermissions", args);
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * depth);
}
BENCHMARK(BM_albums_get_permissions_chain)->Arg(0)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
// No reference: the walk should finish in seconds, not minutes. The argument is the Allow entries' spacing.
VL_BENCH_ROW("permissions, 1,000-deep chain, spacing", "BM_albums_get_permissions_chain/*", "", "time", "");

BENCHMARK_MAIN();
