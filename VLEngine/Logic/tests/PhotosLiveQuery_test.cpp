// A live query over "photos" on a local session over loopback: a committed edit of an album's contents
// re-runs it, and the interface gets the difference of its window.

#include "Logic/LocalUI.hpp"
#include "session_test_support.hpp"

#include "Data/LibDB.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/UndoState.hpp"
#include "comm/event_pool.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "comm/service_pool.hpp"
#include "dba/transaction.hpp"

namespace {

using session_test::text_of;

// Decodes the whole message and gives one member back as JSON text, so a string keeps its quotes:
// "kind" has to be compared with "QueryUpdate" in quotes, not with the bare word.
std::string member_text(std::string const& message, char const* key) {
    json::object const o = json::decode_json(json::string(message)).get<json::object>();
    return text_of(session_test::at(o, key));
}

TEST(PhotosLiveQuery, CommittedAlbumEditSendsTheWindowsDelta) {
    comm::global_event_pool().pool().start_threads(1);
    session_test::temp_folder folder;
    std::filesystem::path const library = folder.path() / "Library";
    std::filesystem::create_directories(library);
    {
        auto lib = Data::LibDB::create(library);
        dba::unique_transaction t(*lib);
        // Photo 3 starts outside album 10 and has the latest image_date, so the edit below needs
        // only a new membership and the photo is expected last.
        t.read_handle().exec(
            "INSERT INTO images (imageid, file_size, file_hash, image_width, image_height, image_date, "
            "image_date_precision, present, hidden, add_date) VALUES "
            "(1, 1, 'h1', 4, 3, '20090101T000000', 6, 1, 0, '20200101T000000'),"
            "(2, 2, 'h2', 4, 3, '20100101T000000', 6, 1, 0, '20200101T000000'),"
            "(3, 3, 'h3', 4, 3, '20110101T000000', 6, 1, 0, '20200101T000000');"
            "INSERT INTO albums (albumid, album_type, album_name) VALUES (10, 'fixed', 'A');"
            "INSERT INTO album_images (albumid, imageid, image_position) VALUES (10, 1, 1), (10, 2, 2);");
        t.commit();
    }

    comm::local_id_string = "VLEngine/test";
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(&Logic::LocalUI::create, 0);
    {
        // The client lives in this block so that it is gone before the server is stopped.
        session_test::line_client c(server->port());
        EXPECT_NE(c.call(1, "version", R"({"protocolVersion":1})").find(R"("code":0)"), std::string::npos);
        // The window 0 to 100 is wider than the two matching photos, which leaves room for a third
        // to show up in the update.
        std::string const begun = c.call(
            2, "queryBegin",
            R"({"method":"photos","args":{"requestedDetails":0,"Query":[{"albumid":{"a":10}}]},"start":0,"end":100})");
        ASSERT_NE(begun.find(R"("code":0)"), std::string::npos) << begun;
        json::object const reply = json::decode_json(json::string(begun)).get<json::object>();
        // Kept until the end of the block: the update is checked against the "handle" and "seq" of
        // this reply.
        json::object const first = session_test::at(reply, "data").get<json::object>();
        EXPECT_EQ(text_of(session_test::at(first, "data")), "[21,37]");
        EXPECT_EQ(text_of(session_test::at(first, "length")), "2");

        // Another writer puts the newest photo into the album.
        {
            // The edit goes straight to the open library and not through the client's connection,
            // so the client can learn of it only by notification.
            auto lib = Data::LibDB::current();
            Data::undo_state state;
            Data::undo_state::record r(state);
            dba::unique_transaction t(*lib);
            Data::Lib::AlbumsImages(*lib).add_images(r, Data::Lib::AlbumId(10), {Data::Lib::ImageId(3)});
            t.commit();
        }
        // No request is outstanding here; an empty string means that nothing arrived within the
        // wait.
        std::string const n = c.notification(10000);
        ASSERT_FALSE(n.empty()) << "no update";
        EXPECT_EQ(member_text(n, "kind"), R"("QueryUpdate")") << n;
        json::object const update = json::decode_json(json::string(n)).get<json::object>();
        std::string const data = text_of(session_test::at(update, "data"));
        json::object const u = session_test::at(update, "data").get<json::object>();
        // The first two elements stay, the new one follows.
        EXPECT_EQ(text_of(session_test::at(u, "delta")), R"([{"b":0,"e":2},[53]])") << data;
        // The length is that of the whole result, not of the change: the delta keeps elements 0
        // and 1 of [21,37], as "e" is exclusive, and appends 53, which makes [21,37,53].
        EXPECT_EQ(text_of(session_test::at(u, "length")), "3") << data;
        EXPECT_EQ(text_of(session_test::at(u, "primary")), "false") << data;
        EXPECT_EQ(text_of(session_test::at(u, "handle")), text_of(session_test::at(first, "handle"))) << data;
        // "prev" names the state the delta applies to; matching the first reply's "seq" shows that
        // no other update came between.
        EXPECT_EQ(text_of(session_test::at(u, "prev")), text_of(session_test::at(first, "seq"))) << data;
    }
    server->stop(1);
    // The library outlives the block that created it, as current() above relies on, so it is
    // closed explicitly, and only after the server that queries it has been stopped.
    Data::LibDB::close();
}

} // namespace
