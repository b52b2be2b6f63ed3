// The e-mail settings and the photos prepared for e-mail, in process on the local and a remote session.
// The protected password is checked from outside: the database file's bytes, the key file's mode, and
// an AES-GCM decryption of the stored text by Python's cryptography with the key file's key. The
// prepared attachments are read back with PIL.

#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/UI.hpp"
#include "dba/transaction.hpp"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ui_email_test {

namespace {

namespace fs = std::filesystem;
using session_test::text_of;
namespace keys = Data::User::ConfigKeys;

std::string python(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/python3");
    auto [status, out] = session_test::run_program(args);
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string source_tool(char const* name) {
    return std::string(VL_SOURCE_DIR) + "/tools/" + name;
}

std::string file_bytes(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned mode_of(fs::path const& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class Email : public testing::Test, public library_session_fixture::library_session {
  protected:
    void SetUp() override {
        library_session_fixture::start_event_threads();
        open_sessions();
    }
    void TearDown() override { Logic::UI::set_prepared_mail_hook({}); }

    fs::path user_folder() const { return folder.path() / "user"; }
    json::value stored(std::string const& key) {
        auto const udb = Data::UserDB::get();
        dba::shared_transaction t(*udb);
        return Data::User::Config(*udb).getValue(key, json::value());
    }
    void store(std::string const& key, json::value const& value) {
        auto const udb = Data::UserDB::get();
        dba::unique_transaction t(*udb);
        Data::User::Config(*udb).setValue(key, value);
        t.commit();
    }
    void exec_sql_on_user(std::string const& sql) {
        library_session_fixture::exec_sql(*Data::UserDB::get(), sql);
    }
    // Closes the user database and opens it again, as a restart does.
    void reopen_user_database() {
        Data::UserDB::close();
        Data::UserDB::create();
    }
    std::string remote_ok(std::string const& method, std::string const& args = "{}") {
        return text_of(session_test::ok(*remote, method, args));
    }

    // A JPEG of one colour drawn by PIL, with its image row and file row; `manipulations` as stored.
    void add_photo(long long id, int width, int height, std::string const& manipulations = "NULL") {
        fs::path const p = folder.path() / ("photo_" + std::to_string(id) + ".jpg");
        python({"-c",
                "import sys; from PIL import Image; Image.new('RGB', (int(sys.argv[2]), int(sys.argv[3])), "
                "(40, 120, 200)).save(sys.argv[1], 'JPEG', quality=80)",
                p.string(), std::to_string(width), std::to_string(height)});
        std::string const hash = Data::Lib::file_hash(boost::filesystem::path(p.string()));
        exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date,"
             " serial_number, processed, present, manipulations) VALUES (" +
             std::to_string(id) + ", " + std::to_string(fs::file_size(p)) + ", '" + hash + "', " +
             std::to_string(width) + ", " + std::to_string(height) +
             ", '20200101T000000', '20200101T000000', 1,"
             " 2, 1, " +
             manipulations +
             ");"
             "INSERT INTO image_files(file_path, imageid) VALUES ('" +
             p.string() + "', " + std::to_string(id) + ");");
    }
    // The attachments of the mail prepared by one call, each written to a file, and the call's error.
    std::pair<std::vector<fs::path>, std::string> send(std::string const& args) {
        std::vector<fs::path> files;
        json::object mail;
        bool prepared = false;
        Logic::UI::set_prepared_mail_hook([&](json::object const& m) {
            mail = m;
            prepared = true;
        });
        auto const [code, text] = call("emailSendPhotos", args);
        Logic::UI::set_prepared_mail_hook({});
        EXPECT_NE(code, 0);
        if (prepared) {
            for (json::value const& image : session_test::at(mail, "Images").get<json::array>()) {
                json::binary const& b = image.get<json::binary>();
                fs::path const out = folder.path() / ("attachment_" + std::to_string(++attachments) + ".jpg");
                std::ofstream(out, std::ios::binary)
                    .write(reinterpret_cast<char const*>(b.data()), static_cast<std::streamsize>(b.size()));
                files.push_back(out);
            }
        }
        return {files, text};
    }
    std::string info(fs::path const& p) {
        return python({source_tool("photo_delivery_check.py"), "info", p.string()});
    }

    int attachments = 0;
};

// The stored values come back as they were sent; absent ones clear.
TEST_F(Email, SettingsComeBackAsSent) {
    EXPECT_EQ(text_of(ok("emailGetConfig")), R"({"Password":null,"Provider":null,"Username":null})");
    EXPECT_EQ(text_of(ok("emailGetSent")), R"({"total_email":null,"total_photo":null})");
    for (char const* provider : {"7", R"("mailbox")", R"({"name":"x","port":[1,2]})"}) {
        std::string const args =
            std::string(R"({"Provider":)") + provider + R"(,"Username":"me","Password":"p1"})";
        EXPECT_EQ(text_of(ok("emailSetConfig", args)), "null");
        EXPECT_EQ(text_of(ok("emailGetConfig")),
                  std::string(R"({"Password":"p1","Provider":)") + provider + R"(,"Username":"me"})");
    }
    ok("emailSetConfig", R"({"Provider":3})");
    EXPECT_EQ(text_of(ok("emailGetConfig")), R"({"Password":null,"Provider":3,"Username":null})");
    EXPECT_TRUE(stored(keys::email_password).is_null());
    ok("emailSetConfig", R"({"Password":{"odd":[1]}})");
    EXPECT_EQ(text_of(ok("emailGetConfig")), R"({"Password":{"odd":[1]},"Provider":null,"Username":null})");

    exec_sql_on_user("INSERT INTO config_vars(name, val) VALUES ('usage/email_total', '12'),"
                     " ('usage/email_photos_total', '\"40\"')");
    reopen_user_database();
    EXPECT_EQ(text_of(ok("emailGetSent")), R"({"total_email":12,"total_photo":"40"})");
    EXPECT_EQ(remote_ok("emailGetSent"), R"({"total_email":12,"total_photo":"40"})");
}

// The password is kept sealed: nowhere in the database's bytes or the log, opened by the key file's key
// with an independent AES-GCM, read back by both sessions and after a restart.
TEST_F(Email, PasswordIsProtected) {
    std::string const secret = "Quill-7c1d-Marrow";
    ok("emailSetConfig", R"({"Provider":"p","Username":"u","Password":")" + secret + R"("})");
    EXPECT_EQ(text_of(ok("emailGetConfig")),
              R"({"Password":")" + secret + R"(","Provider":"p","Username":"u"})");
    EXPECT_EQ(remote_ok("emailGetConfig"),
              R"({"Password":")" + secret + R"(","Provider":"p","Username":"u"})");

    std::string const sealed = stored(keys::email_password).get<json::string>().str();
    EXPECT_EQ(sealed.rfind("vlpw1:", 0), 0u) << sealed;
    EXPECT_EQ(sealed.find(secret), std::string::npos);
    fs::path const key = user_folder() / "email.key";
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(user_folder()), 0700u);
    for (auto const& entry : fs::directory_iterator(user_folder())) {
        std::string const name = entry.path().filename().string();
        if (name.rfind("vellumo.db", 0) != 0) continue;
        EXPECT_EQ(mode_of(entry.path()), 0600u) << name;
        EXPECT_EQ(file_bytes(entry.path()).find(secret), std::string::npos) << name;
    }
    EXPECT_EQ(python({"-c",
                      "import sys, base64\n"
                      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                      "key = open(sys.argv[1], 'rb').read()\n"
                      "raw = base64.b64decode(sys.argv[2][len('vlpw1:'):])\n"
                      "print(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode())",
                      key.string(), sealed}),
              "\"" + secret + "\"");
    // A new nonce on every write.
    ok("emailSetConfig", R"({"Password":")" + secret + R"("})");
    EXPECT_NE(stored(keys::email_password).get<json::string>().str(), sealed);
    std::string const key_bytes = file_bytes(key);

    reopen_user_database();
    EXPECT_EQ(text_of(ok("emailGetConfig")),
              R"({"Password":")" + secret + R"(","Provider":null,"Username":null})");
    EXPECT_EQ(file_bytes(key), key_bytes);
    EXPECT_EQ(logged().find(secret), std::string::npos) << logged();
}

// A value written in clear before is answered as it is and sealed by the next write; one that cannot be
// opened answers null with a WARNING naming the key, and the call succeeds.
TEST_F(Email, ClearAndDamagedValues) {
    store(keys::email_password, json::value("plain-old"));
    EXPECT_EQ(text_of(ok("emailGetConfig")), R"({"Password":"plain-old","Provider":null,"Username":null})");
    ok("emailSetConfig", R"({"Password":"plain-old"})");
    EXPECT_EQ(stored(keys::email_password).get<json::string>().str().rfind("vlpw1:", 0), 0u);
    std::string const sealed = stored(keys::email_password).get<json::string>().str();

    std::string flipped = sealed;
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
    struct {
        char const* what;
        std::string value;
        bool remove_key;
    } const cases[] = {
        {"damaged text", flipped, false},
        {"not Base64", "vlpw1:***", false},
        {"too short", "vlpw1:AAAA", false},
        {"key file gone", sealed, true},
    };
    for (auto const& c : cases) {
        store(keys::email_password, json::value(c.value));
        if (c.remove_key) fs::remove(user_folder() / "email.key");
        log.clear();
        EXPECT_EQ(text_of(ok("emailGetConfig")), R"({"Password":null,"Provider":null,"Username":null})")
            << c.what;
        EXPECT_NE(logged().find("WARNING"), std::string::npos) << c.what;
        EXPECT_NE(logged().find("email/password"), std::string::npos) << c.what << "\n" << logged();
        EXPECT_EQ(logged().find("plain-old"), std::string::npos) << c.what;
    }
    // A new key is made once the old one is gone; what it seals opens again.
    ok("emailSetConfig", R"({"Password":"fresh"})");
    EXPECT_EQ(text_of(ok("emailGetConfig")), R"({"Password":"fresh","Provider":null,"Username":null})");
}

// The call boundary's text of the plain runtime error the method ends with.
char const* const not_implemented = "runtime error (was: not implemented)";

// The attachments: full size alone, within 640 x 640 together, quality 90, without the stored edits.
TEST_F(Email, PhotosPreparedForMail) {
    add_photo(1, 3000, 2000);
    add_photo(2, 300, 200, R"('[{"rotate":90}]')");
    auto const [one, one_error] = send(R"({"Recipients":["a@b.test"],"ImageIDs":[21]})");
    EXPECT_EQ(one_error, not_implemented);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(info(one[0]), "JPEG 3000 2000");
    EXPECT_EQ(python({source_tool("photo_delivery_check.py"), "quant", one[0].string()}),
              python({source_tool("photo_delivery_check.py"), "quant-ref", "90"}));

    auto const [three, three_error] = send(R"({"Recipients":null,"Message":"m","ImageIDs":[21,21,37]})");
    EXPECT_EQ(three_error, not_implemented);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(info(three[0]), "JPEG 640 427");
    EXPECT_EQ(info(three[1]), "JPEG 640 427");
    EXPECT_EQ(info(three[2]), "JPEG 300 200"); // unrotated, never enlarged

    auto const [rotated, rotated_error] = send(R"({"ImageIDs":[37]})");
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_EQ(info(rotated[0]), "JPEG 300 200");

    // The second of three missing: no mail, "image not found", and the third is not read (its file is
    // gone, which would fail otherwise).
    fs::rename(folder.path() / "photo_2.jpg", folder.path() / "moved.jpg");
    EXPECT_EQ(send(R"({"ImageIDs":[21,53,37]})").second, "image not found");
    // A photo none of whose files loads.
    auto const [none, none_error] = send(R"({"ImageIDs":[21,37]})");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none_error, "runtime error (was: image file not available)");
    EXPECT_EQ(send(R"({"ImageIDs":[]})").second, not_implemented);
    EXPECT_NE(send(R"({"Recipients":[]})").second, not_implemented);
    EXPECT_EQ(session_test::run(*remote, "emailSendPhotos", R"({"ImageIDs":[]})").second, not_implemented);
}

} // namespace

} // namespace ui_email_test
