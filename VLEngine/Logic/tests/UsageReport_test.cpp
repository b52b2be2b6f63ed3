// "UsageReport" notifications of the local interface, summed into the user database; read back with the
// sqlite3 CLI once the database is closed.

#include "Logic/LocalUI.hpp"
#include "session_test_support.hpp"

#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"

namespace usage_report_test_cases {

namespace {

TEST(LocalUI, UsageReportsAddUpAsReals) {
    session_test::temp_folder folder;
    Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, folder.path() / "user");
    Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, folder.path() / "thumbs");
    Data::UserDB::create();
    comm::local_id_string = "VLEngine/test";
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(&Logic::LocalUI::create, 0);
    {
        session_test::line_client c(server->port());
        EXPECT_NE(c.call(1, "version", R"({"protocolVersion":1})").find(R"("code":0)"), std::string::npos);
        for (char const* report : {
                 R"({"clicks":2,"seconds":1.5})",
                 R"({"clicks":2,"seconds":2,"name":"text","list":[1]})",
                 R"({"clicks":"x","seconds":null})",
                 R"([1,2])",
             })
            c.send(std::string(R"({"type":3,"kind":"UsageReport","data":)") + report + "}");
        // Notifications and calls of one connection run in order: once this reply is here, all are stored.
        EXPECT_NE(c.call(2, "getEngineStatus").find(R"("data":1)"), std::string::npos);
    }
    server->stop(1);
    Data::UserDB::close();
    auto const [status, out] = session_test::run_program(
        {"/usr/bin/sqlite3", (folder.path() / "user" / "vellumo.db").string(),
         "SELECT name, typeof(val), val FROM config_vars WHERE name LIKE 'usage/%' ORDER BY name;"});
    EXPECT_EQ(status, 0);
    // The store keeps json text; the writer gives the real 4.0 as "4".
    EXPECT_EQ(out, "usage/ui_clicks|text|4\nusage/ui_seconds|text|3.5\n");
}

} // namespace

} // namespace usage_report_test_cases
