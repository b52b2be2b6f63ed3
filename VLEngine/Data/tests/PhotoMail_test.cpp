// Stored photo mail on disk in temporary libraries: deletion with undo, the purge that removes the files
// no other mail uses, the stored files' names against a python3 transcription of the engine's base32,
// and purges that run after their library stopped being current or was closed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Data/LibDB.hpp"
#include "Data/Lib_QuiverlyEmails.hpp"
#include "Data/Lib_QuiverlyFiles.hpp"
#include "Data/UndoState.hpp"
#include "DataTestSupport.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "test_support.hpp"
#include "json/errors.hpp"

namespace photo_mail_test {

namespace fs = std::filesystem;

using Data::LibDB;
using Data::undo_state;
using Data::Lib::EmailId;
using Data::Lib::QuiverlyEmails;
using Data::Lib::QuiverlyFiles;

void start_event_threads() {
    static std::once_flag once;
    std::call_once(once, [] { comm::global_event_pool().pool().start_threads(2); });
}

// The Base64 hash text of n bytes counting up from `first`.
std::string hash_of(int first, int n = 24) {
    std::string bytes;
    for (int i = 0; i < n; ++i)
        bytes += static_cast<char>(first + i);
    return std::string(json::value(bytes.data(), bytes.size()).to_string());
}

std::string const shared_hash = hash_of(1);  // mails 1 and 2
std::string const own_hash = hash_of(40);    // mail 1 only
std::string const other_hash = hash_of(80);  // mail 3 only

// A library in a temporary folder with mails 1, 2 and 3, their files, thumbnails and stored files.
struct mail_library {
    db_test::temp_dir dir;
    fs::path folder = dir.path() / "Photos";
    fs::path mail_folder = folder / "Vellumo Data" / "quiverly";
    boost::shared_ptr<LibDB> lib;

    mail_library() {
        start_event_threads();
        fs::create_directories(mail_folder);
        lib = LibDB::create(folder);
        std::string sql = "INSERT INTO quiverly.quiverly_emails(emailid, email_hash, header, date_received) VALUES "
                          "(1, '\"m1\"', '{}', '20200101T000000'), (2, '\"m2\"', '{}', '20200101T000000'), "
                          "(3, '\"m3\"', '{}', '20200101T000000');";
        for (auto const& h : {shared_hash, own_hash, other_hash}) {
            sql += "INSERT INTO quiverly.quiverly_files(file_hash, file_size) VALUES ('" + h + "', 1);";
            sql += "INSERT INTO quiverly.quiverly_thumbs VALUES ('" + h + "', x'00');";
            write_stored(h);
        }
        sql += "INSERT INTO quiverly.quiverly_email_files(emailid, file_hash) VALUES (1, '" + shared_hash + "'), (2, '" +
               shared_hash + "'), (1, '" + own_hash + "'), (3, '" + other_hash + "');";
        dba::unique_transaction t(*lib);
        t.read_handle().exec(sql);
        t.commit();
    }
    ~mail_library() {
        try {
            if (LibDB::current() == lib) LibDB::close();
        } catch (...) {
        }
    }
    fs::path stored(std::string const& hash) const { return mail_folder / QuiverlyFiles::file_name(hash); }
    void write_stored(std::string const& hash) const { std::ofstream(stored(hash)) << "photo"; }
    std::string texts(std::string const& sql) const {
        dba::shared_transaction t(*lib);
        sqlite::stmt s = t.read_handle().prepare(sql);
        std::string out;
        while (sqlite::step(s)) {
            std::string v;
            sqlite::column_text(v, s, 0);
            out += (out.empty() ? "" : " ") + v;
        }
        return out.empty() ? "-" : out;
    }
    // Which of the three files still have a row, a thumbnail and a stored file: "s", "o", "x" for the
    // shared, own and other file, "-" for none.
    std::string files() const {
        std::string rows = texts("SELECT file_hash FROM quiverly.quiverly_files ORDER BY file_hash");
        std::string thumbs = texts("SELECT file_hash FROM quiverly.quiverly_thumbs ORDER BY file_hash");
        auto const letters = [&](auto&& has) {
            std::string out;
            if (has(shared_hash)) out += "s";
            if (has(own_hash)) out += "o";
            if (has(other_hash)) out += "x";
            return out.empty() ? std::string("-") : out;
        };
        return letters([&](std::string const& h) { return rows.find(h) != std::string::npos; }) + " " +
               letters([&](std::string const& h) { return thumbs.find(h) != std::string::npos; }) + " " +
               letters([&](std::string const& h) { return fs::exists(stored(h)); });
    }
    // "id" of the live mails, "id*" of the marked ones; the links as "mail:file letter".
    std::string mails() const {
        return texts("SELECT emailid || ifnull(substr('*', 1, _df), '') FROM quiverly.quiverly_emails ORDER BY "
                     "emailid");
    }
    std::string links() const {
        std::string out;
        for (auto const& [letter, h] : std::vector<std::pair<std::string, std::string>>{
                 {"s", shared_hash}, {"o", own_hash}, {"x", other_hash}})
            for (int mail : {1, 2, 3})
                if (texts("SELECT count(*) FROM quiverly.quiverly_email_files WHERE emailid = " + std::to_string(mail) +
                          " AND file_hash = '" + h + "'") == "1")
                    out += (out.empty() ? "" : " ") + std::to_string(mail) + letter;
        return out;
    }
    // Soft-deletes the mails with a record of the state, committed.
    json::value delete_mails(undo_state& state, std::set<EmailId> const& ids) const {
        undo_state::record r(state);
        dba::unique_transaction t(*lib);
        QuiverlyEmails(*lib).delete_emails(r, ids);
        t.commit();
        return r.to_json();
    }
};

TEST(PhotoMail, StoredNamesAreTheEnginesBase32OfTheDecodedHash) {
    // Part of the engine's base32 as a separate transcription: one character per input byte (a byte
    // is taken in only while fewer than five bits wait), then a tail.
    char const* const oracle = R"(
import base64, sys
alphabet = "abcdefghijklmnopqrstuvwxyz234567"
for text in sys.argv[1:]:
    a = n = 0
    out = ""
    for b in base64.b64decode(text):
        if n <= 4:
            a = ((a << 8) + b) & 0xffffffff
            n += 8
        n -= 5
        out += alphabet[(a >> n) & 31]
    if n > 0:
        while n > 5:
            n -= 5
            out += alphabet[(a >> n) & 31]
        if n <= 4:
            a = (a << 8) & 0xffffffff
            n += 8
        out += alphabet[(a >> (n - 5)) & 31]
    print(out)
)";
    std::vector<std::string> const hashes = {hash_of(0, 1), hash_of(200, 2), hash_of(7, 3),  hash_of(250, 5),
                                             hash_of(9, 8), hash_of(1, 24),  hash_of(128, 24)};
    std::vector<std::string> argv = {"python3", "-c", oracle};
    argv.insert(argv.end(), hashes.begin(), hashes.end());
    auto const r = db_test::run(argv);
    ASSERT_EQ(r.status, 0);
    std::string mine;
    for (auto const& h : hashes)
        mine += QuiverlyFiles::file_name(h) + "\n";
    EXPECT_EQ(mine, r.out);
    EXPECT_EQ(QuiverlyFiles::file_name(hash_of(1)).size(), 24u) << "no tail after a multiple of 8 bytes";
    EXPECT_THROW(QuiverlyFiles::file_name("not base64!"), json::invalid_base64);
}

TEST(PhotoMail, APurgeRemovesOnlyFilesThatNoOtherMailLinks) {
    mail_library m;
    ASSERT_EQ(m.files(), "sox sox sox");
    auto first = std::make_unique<undo_state>();
    m.delete_mails(*first, {EmailId(1)});
    EXPECT_EQ(m.mails(), "1* 2 3");
    EXPECT_EQ(m.files(), "sox sox sox") << "marking removes nothing";
    first.reset();
    EXPECT_EQ(m.mails(), "2 3");
    EXPECT_EQ(m.files(), "sx sx sx") << "the shared file stays with mail 2";
    EXPECT_EQ(m.links(), "2s 3x");

    auto second = std::make_unique<undo_state>();
    m.delete_mails(*second, {EmailId(2)});
    second.reset();
    EXPECT_EQ(m.files(), "x x x");
    EXPECT_EQ(m.links(), "3x");
}

TEST(PhotoMail, AMailMarkedButNotPurgedKeepsItsFiles) {
    mail_library m;
    undo_state keeps;
    m.delete_mails(keeps, {EmailId(2)});
    auto purged = std::make_unique<undo_state>();
    m.delete_mails(*purged, {EmailId(1)});
    purged.reset();
    EXPECT_EQ(m.mails(), "2* 3");
    EXPECT_EQ(m.files(), "sx sx sx");
}

TEST(PhotoMail, UndoRestoresTheMailsWithTheirLinksAndFiles) {
    mail_library m;
    auto state = std::make_unique<undo_state>();
    json::value const undo = m.delete_mails(*state, {EmailId(1), EmailId(2)});
    state->execute(undo);
    state.reset();
    EXPECT_EQ(m.mails(), "1 2 3");
    EXPECT_EQ(m.links(), "1s 2s 1o 3x");
    EXPECT_EQ(m.files(), "sox sox sox");
    // An empty set marks nothing.
    undo_state other;
    m.delete_mails(other, {});
    EXPECT_EQ(m.mails(), "1 2 3");
}

TEST(PhotoMail, AFileNeverWrittenIsSkippedAndOneThatCannotBeRemovedKeepsTheRows) {
    mail_library m;
    fs::remove(m.stored(other_hash));
    db_test::captured_log log;
    auto state = std::make_unique<undo_state>();
    m.delete_mails(*state, {EmailId(3)});
    state.reset();
    EXPECT_EQ(m.mails(), "1 2");
    EXPECT_EQ(m.files(), "so so so");
    EXPECT_TRUE(log.sink->lines_with("exception during cleanup").empty());

    // A folder in the place of the stored file.
    fs::remove(m.stored(own_hash));
    fs::create_directories(m.stored(own_hash));
    state = std::make_unique<undo_state>();
    m.delete_mails(*state, {EmailId(1)});
    state.reset();
    EXPECT_EQ(m.mails(), "1* 2");
    EXPECT_EQ(m.links(), "1s 2s 1o");
    EXPECT_EQ(m.files(), "so so so");
    EXPECT_EQ(log.sink->lines_with("cannot remove stored photo-mail file").size(), 1u);
}

TEST(PhotoMail, APurgeTakesTheFolderOfItsOwnLibraryAndFailsOnceItIsClosed) {
    mail_library current, other;
    ASSERT_EQ(LibDB::current(), current.lib);
    // The other library is open but not current; both hold a stored file of the same name.
    auto state = std::make_unique<undo_state>();
    other.delete_mails(*state, {EmailId(3)});
    state.reset();
    EXPECT_EQ(other.files(), "so so so");
    EXPECT_EQ(current.files(), "sox sox sox");

    // The current library is closed while a record still holds its deleted mail.
    db_test::captured_log log;
    state = std::make_unique<undo_state>();
    current.delete_mails(*state, {EmailId(3)});
    LibDB::close();
    current.lib.reset();
    state.reset();
    EXPECT_TRUE(fs::exists(current.stored(other_hash)));
    EXPECT_EQ(log.sink->lines_with("library not open").size(), 1u);
}

} // namespace photo_mail_test
