// Album sharing rules on a generated library against an independent python3 program
// (tools/album_permissions_oracle.py) that reads the closed file and computes, from the rules alone, every
// viewer's visible albums and photos and the albums shared with anybody.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_Images.hpp"
#include "LibTestSupport.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace albums_permissions_oracle_test {

using lib_test::exec;

using Data::Lib::Albums;
using Data::Lib::AlbumsPermissions;
using Data::Lib::Images;

constexpr int album_count = 500;
constexpr int photo_count = 3000;
constexpr int peer_count = 20;
constexpr int group_count = 5;
constexpr int rule_count = 400;

template <class Id> std::string id_text(std::set<Id> const& s) {
    std::string out;
    for (auto const& id : s)
        out += (out.empty() ? "" : ",") + std::to_string(id.value());
    return out.empty() ? "-" : out;
}

struct viewer {
    std::string entity;
    std::set<std::string> groups;
};

TEST(AlbumsPermissionsOracle, EveryViewerSeesWhatTheRulesGive) {
    lib_test::library lib;
    std::string table;
    {
        dba::unique_transaction t(lib.db);
        table = Data::Lib::Config(lib.db).ensureAlbumPermissionsTable("acct");
        t.commit();
    }
    std::mt19937 rng(33);
    auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<std::string> const types = {"event", "place", "keyword", "fixed"};

    // A random tree: each album below an earlier one, or top level under a random type; a few albums
    // soft-deleted, so that their sub-trees and their photos drop out.
    std::string sql;
    std::vector<std::string> type_of(album_count + 1);
    for (int a = 1; a <= album_count; ++a) {
        bool const top = a == 1 || pick(1, 100) <= 15;
        int const parent = top ? 0 : pick(1, a - 1);
        type_of[a] = top ? types[pick(0, 3)] : type_of[parent];
        sql += "INSERT INTO albums(albumid, album_parentid, album_type, album_name, _df) VALUES (" +
               std::to_string(a) + ", " + (top ? "NULL" : std::to_string(parent)) + ", '" + type_of[a] + "', 'a', " +
               (pick(1, 100) == 1 ? "1" : "NULL") + ");";
    }
    for (int p = 1; p <= photo_count; ++p) {
        sql += "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date, "
               "present, hidden) VALUES (" +
               std::to_string(p) + ", 1, 'h" + std::to_string(p) + "', 1, 1, '20200101T000000', '20200101T000000', 1, 0);";
        for (int n = pick(0, 3); n > 0; --n)
            sql += "INSERT OR IGNORE INTO album_images(albumid, imageid) VALUES (" + std::to_string(pick(1, album_count)) +
                   ", " + std::to_string(p) + ");";
    }
    // Rules: one row per target and entity, most of them on albums; a few naming a type and an album.
    std::vector<viewer> viewers;
    std::vector<std::string> entities{"NULL"};
    for (int g = 0; g < group_count; ++g) {
        entities.push_back("'#g" + std::to_string(g) + "'");
        viewers.push_back({"#g" + std::to_string(g), {}});
    }
    for (int p = 0; p < peer_count; ++p) {
        viewer v{"peer-" + std::to_string(p), {}};
        for (int n = pick(0, 2); n > 0; --n)
            v.groups.insert("#g" + std::to_string(pick(0, group_count - 1)));
        entities.push_back("'" + v.entity + "'");
        viewers.push_back(v);
    }
    std::set<std::tuple<std::string, std::string, std::string>> used;
    for (int i = 0; i < rule_count; ++i) {
        int const kind = pick(1, 100);
        std::string const type = kind <= 15 ? "'" + types[pick(0, 3)] + "'" : kind <= 97 ? "NULL" : "'event'";
        std::string const album = kind <= 20 ? "NULL" : std::to_string(pick(1, album_count));
        std::string const entity = entities[pick(1, 4) == 1 ? 0 : pick(1, entities.size() - 1)];
        if (!used.emplace(type, album, entity).second) continue;
        sql += "INSERT INTO " + table + " VALUES (" + type + ", " + album + ", " + entity + ", " +
               std::to_string(pick(1, 2)) + ");";
    }
    exec(lib.db, sql);

    lib.close();
    std::vector<std::string> argv = {"python3", std::string(VL_SOURCE_DIR) + "/tools/album_permissions_oracle.py",
                                     lib.file("library"), table};
    for (auto const& v : viewers) {
        std::string viewer = v.entity + ":";
        for (auto const& g : v.groups)
            viewer += (viewer.back() == ':' ? "" : ",") + g;
        argv.push_back(viewer);
    }
    auto const oracle = db_test::run(argv);
    ASSERT_EQ(oracle.status, 0);
    lib.reopen();

    std::string engine;
    dba::shared_transaction t(lib.db);
    AlbumsPermissions perms(lib.db, table);
    std::set<bool> list_kinds;
    for (auto const& v : viewers) {
        Albums a(lib.db);
        Images i(lib.db);
        auto const photos = dba::query_set(i.imageid, perms.allowImage(i.imageid, v.entity, v.groups));
        engine += v.entity + "|" + id_text(dba::query_set(a.albumid, perms.allowAlbum(a.albumid, v.entity, v.groups))) +
                  "|" + id_text(photos) + "\n";
        // The per-photo form selects the same photos: over the whole table, and for photos named one at a
        // time by their file hash, as the image deliveries name them.
        EXPECT_EQ(id_text(dba::query_set(i.imageid, perms.allowNamedImage(i.imageid, v.entity, v.groups))),
                  id_text(photos))
            << v.entity;
        std::set<long long> shown;
        for (auto const& id : photos)
            shown.insert(id.value());
        for (int p = 1; p <= photo_count; p += 37) {
            int const found = dba::count(dba::select(i.imageid), i.file_hash == "h" + std::to_string(p) &&
                                                                     perms.allowNamedImage(i.imageid, v.entity, v.groups));
            EXPECT_EQ(found, shown.count(p) ? 1 : 0) << v.entity << " photo " << p;
        }
        list_kinds.insert(perms.lookup_permissions(v.entity, v.groups).is_allow_list);
    }
    // Both forms of the grant occur: a list of the allowed albums and one of the denied albums.
    EXPECT_EQ(list_kinds.size(), 2u);
    engine += "sharing|" + id_text(*perms.get_sharing_set()) + "\n";
    EXPECT_EQ(engine, oracle.out);
    // The answers are not all alike: the generated rules make a difference.
    std::set<std::string> distinct;
    for (std::size_t at = 0, end; (end = engine.find('\n', at)) != std::string::npos; at = end + 1)
        distinct.insert(engine.substr(engine.find('|', at), end - engine.find('|', at)));
    EXPECT_GT(distinct.size(), viewers.size() / 2);
}

} // namespace albums_permissions_oracle_test
