// Interface sessions in process: the method names and table, remote sessions under a parent, and
// statuses delivered to local sessions over loopback and to children through their parent.

#include "Logic/LocalUI.hpp"
#include "Logic/Notifier.hpp"
#include "Logic/RegConnection.hpp"
#include "Logic/RemoteUI.hpp"
#include "Logic/UIMethods.hpp"

#include "applog/sink.hpp"
#include "comm/exception.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks interface sessions inside one process, from the rule that turns method names into table
// keys up to the statuses pushed to clients. Calls on a child session go straight to dispatch_call
// through run, which turns a failure into a code and a text, so success and failure are compared
// alike. Local sessions are created by a server on a loopback port and are read line by line
// through a client. The tests share process-wide state, namely the local id string, the status
// values and the local interface's name, so each one that sets a status uses a name of its own.
TEST(RemoteState, MethodKeysByTheDottedNameRule) {
    // Dots are dropped and the letter after one is upper-cased, with the rest kept as written:
    // "a.b.c" gives "aBC", and "SETPERMISSIONS" keeps its capitals. A run of dots acts as one, a
    // trailing dot just vanishes, and a digit stays as it is, so "get.1x" gives "get1x". The first
    // letter changes only after a leading dot, so "albums" and "Albums" lead to different keys.
    struct {
        char const* name;
        char const* key;
    } const cases[] = {
        {"albums.setPermissions", "albumsSetPermissions"},
        {"albums..setPermissions", "albumsSetPermissions"},
        {"photos.", "photos"},
        {".processingStatus", "ProcessingStatus"},
        {"Albums.setPermissions", "AlbumsSetPermissions"},
        {"albums.SETPERMISSIONS", "albumsSETPERMISSIONS"},
        {"a.b.c", "aBC"},
        {"sharing.getInstances", "sharingGetInstances"},
        {"get.1x", "get1x"},
        {"", ""},
        {"...", ""},
        {"getSystemInfo", "getSystemInfo"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Logic::RemoteState::method_key(c.name), c.key) << "name '" << c.name << "'";
}

// The whole table: key and who may call it. Each handler that lands adds its rows here.
TEST(UIMethods, TableKeysAndSecurity) {
    using Logic::ui_security;
    // Keys are in the form method_key yields, so a row reads "albumsSetPermissions", not the
    // dotted name. The security decides what a remote session can reach: a local_only method
    // called on a RemoteUI session fails with code 2, as the child session test shows for
    // getSystemInfo.
    std::map<std::string, ui_security> expected{
        {"version", ui_security::any_session},       {"ProcessingStatus", ui_security::any_session},
        {"GetStatus", ui_security::any_session},     {"getEngineStatus", ui_security::local_only},
        {"pauseProcessing", ui_security::local_only}, {"resumeProcessing", ui_security::local_only},
        {"openPath", ui_security::local_only},       {"launchTessaro", ui_security::local_only},
        {"getSystemInfo", ui_security::local_only},  {"getExternalDevices", ui_security::local_only},
        {"getDeviceItems", ui_security::local_only}, {"arrayOpen", ui_security::any_session},
        {"arrayClose", ui_security::any_session},    {"arrayCompare", ui_security::any_session},
        {"arraySlice", ui_security::any_session},    {"queryBegin", ui_security::local_only},
        {"queryPage", ui_security::local_only},      {"queryState", ui_security::local_only},
        {"querySwitch", ui_security::local_only},    {"queryEnd", ui_security::local_only},
        {"photos", ui_security::any_session},        {"isPhotoInSearch", ui_security::any_session},
        {"photosCounts", ui_security::any_session},  {"photoSummary", ui_security::any_session},
        {"photosByDate", ui_security::any_session},
    };
    // emplace leaves a key that is already present untouched. To change the security of a method,
    // edit the row it has; a second row further down would have no effect.
    for (char const* undo : {"undo", "undeleteAlbum", "undeleteAlbums", "undeleteFace", "undeleteFaces",
                             "undeletePerson", "undeletePersons", "undeleteGroup", "undeleteGroups",
                             "unaddItemsToAlbum", "unreorderPhotosInAlbum", "unmergePersons"})
        expected.emplace(undo, ui_security::local_only);
    for (char const* key : {"albums", "albumsCounts", "albumTypes"})
        expected.emplace(key, ui_security::any_session);
    for (char const* key :
         {"newAlbum", "addItemsToAlbum", "setAlbumParent", "addPhotosToAlbum", "renameAlbum",
          "reorderPhotosInAlbum", "setAlbumThumbnail", "removePhotosFromAlbum", "getZoneAds", "getAd",
          "getSSL", "recordAdClicked", "recordAdDisplayTime"})
        expected.emplace(key, ui_security::local_only);
    // The two permission getters are local_only as well, so a name that only reads does not imply
    // any_session.
    for (char const* key : {"createAlbumsFromAlbum", "createAlbumsFromFilesystem", "albumsSetPermissions",
                            "albumsGetPermissions", "albumsGetEntityPermissions", "copy"})
        expected.emplace(key, ui_security::local_only);
    for (char const* key : {"bgAsync", "bgCall", "bgEnd", "bgGet", "getPhoto", "getPhotoThumbnail"})
        expected.emplace(key, ui_security::any_session);
    for (char const* key : {"importPhotos", "importPhotosFromDirectory"})
        expected.emplace(key, ui_security::local_only);
    for (char const* key :
         {"setPhotoDate", "editPhotoCaption", "setHidden", "setPhotoManipulation", "queuePhotosForDetection"})
        expected.emplace(key, ui_security::local_only);
    expected.emplace("duplicateImages", ui_security::any_session);
    for (char const* key : {"people", "peopleCounts"})
        expected.emplace(key, ui_security::any_session);
    for (char const* key : {"newPerson", "addPerson", "editPerson", "setPersonThumbnail", "mergePersons",
                            "assignFaces", "assignPersonToFaces", "setNotPerson", "unsetNotPerson", "newFace",
                            "addPersonToPhoto", "editFace", "updateTagPosition"})
        expected.emplace(key, ui_security::local_only);
    // Reading faces and groups is open to any session, while the loop after this one keeps the
    // calls that change them local_only.
    for (char const* key :
         {"getFaceDetails", "facesCounts", "getFace", "getUnreviewedIdentities", "groups", "groupsCounts"})
        expected.emplace(key, ui_security::any_session);
    for (char const* key :
         {"setEyeCoordinates", "getRecognitionStatus", "setRecognitionParameters", "newGroup", "renameGroup",
          "setGroupThumbnail", "addPersonToGroup", "addPersonsToGroup", "removePersonFromGroup",
          "removePersonsFromGroup", "movePersonBetweenGroups", "movePersonsBetweenGroups", "deleteItems",
          "deleteAlbum", "deleteAlbums", "deleteFace", "deleteFaces", "deletePerson", "deletePersons",
          "deleteGroup", "deleteGroups", "updateLibrary", "mergeLibrary"})
        expected.emplace(key, ui_security::local_only);
    for (char const* key :
         {"suggestLibrary", "getLibraries", "openLibrary", "createLibrary", "libraryGetState", "librarySetState",
          "getConfig", "setConfig", "getLibraryConfig", "setLibraryConfig", "getRegistration", "setRegistration",
          "logPath", "callVedezo", "login", "getEmailConfirmationStatus", "reserveUsername", "regAccountGet",
          "regAccountSet", "regEmailGet", "regEmailAdd", "regEmailRemove", "regEmailPrimary", "regEmailConfirm",
          "getRemoteAccessConfig", "setRemoteAccessConfig", "submitSupportRequest"})
        expected.emplace(key, ui_security::local_only);
    for (char const* key : {"getBackupConfig", "setBackupConfig", "getBackupInstances", "restoreLibraryAndMerge",
                            "restorePhotos", "unrestorePhotos"})
        expected.emplace(key, ui_security::local_only);
    for (char const* key : {"vellersGet", "vellersGetProfilePhoto", "vellersInvite", "vellersChangeState",
                            "vellersRemove", "vellersGroupsGet", "vellersGroupsNew", "vellersGroupsRename",
                            "vellersGroupsRemove", "vellersGroupsAddVellers", "vellersGroupsRemoveVellers",
                            "tallowickUpload", "tallowickSave", "tallowickCancel"})
        expected.emplace(key, ui_security::local_only);
    // All four are any_session, emailSetConfig included, whereas setConfig and setLibraryConfig
    // are local_only; they need a loop of their own.
    for (char const* key : {"emailSetConfig", "emailGetConfig", "emailGetSent", "emailSendPhotos"})
        expected.emplace(key, ui_security::any_session);
    // Reduced to key and security so that one comparison of whole maps catches a missing row, an
    // extra row and a changed security. A method added to the table therefore fails this test
    // until it gets a row above.
    std::map<std::string, ui_security> actual;
    for (auto const& [key, entry] : Logic::ui_method_table()) {
        // The handler is not copied into the map, so an entry without one would pass the
        // comparison below unnoticed.
        EXPECT_TRUE(entry.call) << key;
        actual[key] = entry.security;
    }
    EXPECT_EQ(actual, expected);
}

// A parent endpoint that records what it relays to its children.
using test_parent = session_test::recording_parent;

// The text must hold an object at its top level, because the decoded value is taken as one; "{}"
// makes a call without arguments.
json::object args_of(char const* text) {
    return json::decode_json(json::string(text)).get<json::object>();
}

// The code and text of a call's failure, or code 0 with the result as JSON.
std::pair<int, std::string> run(comm::state& s, char const* method, char const* args = "{}") {
    // Decoding the arguments and pulling the result both happen inside the try, so a
    // comm::exception raised at either point is reported like one from the call itself. Other
    // exceptions pass through and fail the test.
    try {
        json::value_puller p = s.dispatch_call(json::string(method), args_of(args), {});
        return {0, json::encode_json(p.to_value()).str()};
    } catch (comm::exception const& e) {
        return {static_cast<int>(e.code()), e.what()};
    }
}

TEST(RemoteUI, ChildSessionAnswersThroughItsParent) {
    // The version reply carries this global as its idString, so it has to be set before the cases
    // run.
    comm::local_id_string = "VLEngine/test";
    auto parent = boost::make_shared<test_parent>();
    auto session = Logic::RemoteUI::create(parent);
    struct {
        char const* method;
        char const* args;
        int code;
        std::string text;
    } const cases[] = {
        {"version", R"({"protocolVersion":0})", 5, "minimum protocolVersion is 1"},
        {"version", R"({})", 5, "must specify protocolVersion"},
        {"version", R"({"protocolVersion":1,"maxMessageType":3,"idString":"remote"})", 0,
         R"({"idString":"VLEngine/test","maxMessageSize":16777216,"maxMessageType":3,"protocolVersion":1})"},
        {"getSystemInfo", "{}", 2, "method not found"},
        {"getEngineStatus", "{}", 2, "method not found"},
        {"pauseProcessing", "{}", 2, "method not found"},
        {"resumeProcessing", "{}", 2, "method not found"},
        {"undo", R"({"handle":{"db":1,"ops":[]}})", 2, "method not found"},
        {"undeleteAlbums", R"({"handle":{"db":1,"ops":[]}})", 2, "method not found"},
        {"queryBegin", R"({"method":"photos","args":{}})", 2, "method not found"},
        {"openPath", R"({"Path":"/"})", 2, "method not found"},
        {"nosuch", "{}", 2, "method 'nosuch' was not found"},
        {"ProcessingStatus", "{}", 0, ""},
    };
    // The cases share one session and run in order: two refused version calls do not prevent the
    // third from succeeding. Code 5 marks bad arguments. Code 2 covers both a local_only method
    // and an unknown one, and only the text tells them apart.
    for (auto const& c : cases) {
        auto const [code, text] = run(*session, c.method, c.args);
        EXPECT_EQ(code, c.code) << c.method << " " << c.args << ": " << text;
        // An empty text means that only the code is checked. ProcessingStatus needs this, since
        // its answer lists statuses that other tests in the process may have set.
        if (!c.text.empty()) {
            EXPECT_EQ(text, c.text) << c.method << " " << c.args;
        }
    }
    // Comes from the third case, the one version call that succeeded and gave an idString.
    EXPECT_EQ(session->remoteIdString(), "remote");
    // Only the local interface's own "version" names the local interface.
    EXPECT_NE(Logic::RegConnection::local_ui_string(), "remote");
}

TEST(UI, StatusMethods) {
    auto parent = boost::make_shared<test_parent>();
    auto session = Logic::RemoteUI::create(parent);
    // A name that was never set reads as 0 rather than failing, so no test may set "NeverSet".
    EXPECT_EQ(run(*session, "GetStatus", R"({"Name":"NeverSet"})"), std::make_pair(0, std::string("0")));
    // A name of the wrong type and a missing name give the same code 5.
    EXPECT_EQ(run(*session, "GetStatus", R"({"Name":5})").first, 5);
    EXPECT_EQ(run(*session, "GetStatus", R"({})").first, 5);
    // Set without going through the session, which shows that both methods read the shared values
    // of Notifier.
    Logic::Notifier::SetStatus(json::string("StatusMethodsTest"), 7);
    EXPECT_EQ(run(*session, "GetStatus", R"({"Name":"StatusMethodsTest"})").second, "7");
    // Searches for one member instead of comparing the whole answer, which may hold statuses of
    // other tests.
    EXPECT_NE(run(*session, "ProcessingStatus").second.find(R"("StatusMethodsTest":7)"), std::string::npos);
}

using session_test::line_client;

TEST(Notifier, SetStatusReachesEverySessionOnce) {
    comm::local_id_string = "VLEngine/test";
    auto server = comm::tcp_server::create(2, boost::none, true);
    // Port 0 lets the system pick a free port; the clients then ask the server which one it got.
    server->start(&Logic::LocalUI::create, 0);
    line_client a(server->port()), b(server->port());
    // Reading each version reply here also takes it off the stream, so the next line a client
    // reads is the first status.
    for (auto* c : {&a, &b}) {
        c->send(R"({"type":1,"id":1,"method":"version","args":{"protocolVersion":1}})");
        EXPECT_NE(c->line().find(R"("code":0)"), std::string::npos);
    }
    auto parent = boost::make_shared<test_parent>();
    auto child1 = Logic::RemoteUI::create(parent);
    auto child2 = Logic::RemoteUI::create(parent);

    json::string const name("NotifierTestStatus");
    // The first 0 is sent although an unset status also reads as 0; the second 0 changes nothing
    // and is dropped; 3 is sent. Three calls thus make two messages for each client and two
    // deliveries to the parent.
    Logic::Notifier::SetStatus(name, 0);
    Logic::Notifier::SetStatus(name, 0);
    Logic::Notifier::SetStatus(name, 3);
    for (auto* c : {&a, &b}) {
        EXPECT_EQ(c->line(), R"({"type":3,"kind":"NotifierTestStatus","data":0})");
        EXPECT_EQ(c->line(), R"({"type":3,"kind":"NotifierTestStatus","data":3})");
        EXPECT_EQ(c->line(300), "") << "an unchanged value is not sent again";
    }
    {
        std::lock_guard<std::mutex> g(parent->mutex);
        std::set<boost::shared_ptr<comm::state>> const both{child1, child2};
        // An ASSERT, because the lines below index both deliveries and must not run when there are
        // fewer.
        ASSERT_EQ(parent->deliveries.size(), 2u) << "one notify_children per change, naming both children";
        EXPECT_EQ(parent->deliveries[0].first, "NotifierTestStatus 0");
        EXPECT_EQ(parent->deliveries[0].second, both);
        EXPECT_EQ(parent->deliveries[1].first, "NotifierTestStatus 3");
    }
    EXPECT_EQ(Logic::Notifier::GetStatus(name), 3);
    server->stop(1);
}

TEST(LocalUI, EngineStatusAndShutdownNow) {
    comm::local_id_string = "VLEngine/test";
    auto server = comm::tcp_server::create(2, boost::none, true);
    server->start(&Logic::LocalUI::create, 0);
    line_client a(server->port());
    // Two calls in one send, split by the newline and answered in order. The dotted
    // "get.engineStatus" reaches the getEngineStatus row, and a local session may call it although
    // it is local_only.
    a.send(R"({"type":1,"id":1,"method":"version","args":{"protocolVersion":1,"idString":"local ui"}})"
           "\n"
           R"({"type":1,"id":2,"method":"get.engineStatus","args":{}})");
    EXPECT_NE(a.line().find(R"("code":0)"), std::string::npos);
    EXPECT_EQ(a.line(), R"({"type":2,"id":2,"code":0,"data":1})");
    // The idString of a local session's version call becomes the local interface's name, unlike
    // that of a RemoteUI session.
    EXPECT_EQ(Logic::RegConnection::local_ui_string(), "local ui");

    // A notification from the interface is logged through the printer that keeps secrets out.
    library_session_fixture::log_capture log(applog::log_level::trace);
    log.start();
    // A notification gets no reply, so a call follows it on the same connection; once that call is
    // answered, the notification has been handled and the log can be read.
    a.send(R"({"type":3,"kind":"Other","data":{"password":"hunter2","n":1}})"
           "\n"
           R"({"type":1,"id":3,"method":"getEngineStatus","args":{}})");
    EXPECT_EQ(a.line(), R"({"type":2,"id":3,"code":0,"data":1})");
    log.stop();
    // Shows that the notification was logged at all; without this, the check for the missing
    // password would also pass on an empty log.
    EXPECT_NE(log.text().find("received notification[Other]"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
    // Stopping runs on a second thread so that this one can read the ShutdownNow message while the
    // server goes down.
    std::thread stopper([&] { server->stop(1); });
    EXPECT_EQ(a.line(), R"({"type":3,"kind":"ShutdownNow","data":null})");
    // Needed before the end of the scope, since destroying a thread that is still joinable
    // terminates the process.
    stopper.join();
}

} // namespace
