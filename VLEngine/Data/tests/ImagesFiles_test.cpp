// Photo files: the Tiger hash text against libgcrypt's (through python3 ctypes), and the readers'
// choice of file with their exact WARNING lines.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>

#include "Data/LibDB.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "LibTestSupport.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "dba/transaction.hpp"

namespace {

namespace fs = std::filesystem;
using Data::Lib::ImageId;
using Data::Lib::ImagesFiles;

// The stream closes when the function returns, so a hash or a modification time taken after the
// call sees the whole file. Binary mode keeps the bytes as given, which the size and hash checks
// depend on.
void write_file(fs::path const& p, std::string const& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Must follow write_file for the same path, because writing a file renews its modification time.
void set_mtime(fs::path const& p, std::time_t t) {
    boost::filesystem::last_write_time(boost::filesystem::path(p.string()), t);
}

// The path goes in as an argument of the script, not as part of its text, so no character in it
// needs escaping. The digest has 24 bytes, which Base64 turns into 24 / 3 * 4 = 32 characters
// without padding, and end='' leaves no newline to strip before the comparison.
std::string gcrypt_tiger(fs::path const& p) {
    auto const r =
        db_test::run({"python3", "-c",
                      "import ctypes,base64,sys\n"
                      "g=ctypes.CDLL('libgcrypt.so.20'); g.gcry_check_version(None)\n"
                      "d=open(sys.argv[1],'rb').read(); o=ctypes.create_string_buffer(24)\n"
                      "g.gcry_md_hash_buffer(6,o,d,len(d)); print(base64.b64encode(o.raw).decode(),end='')",
                      p.string()});
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// Log lines hold a path in double quotes inside the single quotes of the message, as in
// '"/tmp/x"'; the callers add the single quotes themselves.
std::string quoted(fs::path const& p) {
    return "\"" + p.string() + "\"";
}

TEST(ImagesFiles, FileHashEqualsLibgcryptTiger) {
    db_test::temp_dir dir;
    struct hash_case {
        char const* name;
        std::string bytes;
    };
    // i * 7 alone would repeat every 256 bytes; adding i / 256 shifts each such run, so one
    // 16384-byte block differs from the next and reading a block twice or out of order would
    // change the hash. The 40000 bytes make two full blocks and a rest of 7232.
    std::string big;
    for (int i = 0; i < 40000; ++i)
        big.push_back(static_cast<char>(i * 7 + i / 256));
    hash_case const cases[] = {{"empty", ""},
                               {"one byte", "a"},
                               {"exactly one block", std::string(16384, 'x')},
                               {"several blocks", big}};
    for (auto const& c : cases) {
        fs::path const p = dir.path() / c.name;
        write_file(p, c.bytes);
        std::string const h = Data::Lib::file_hash(boost::filesystem::path(p.string()));
        EXPECT_EQ(h.size(), 32u) << c.name;
        EXPECT_EQ(h, gcrypt_tiger(p)) << c.name;
    }
    db_test::captured_log log;
    // A file that can't be opened gives an empty hash and one log line, not an exception.
    fs::path const missing = dir.path() / "missing";
    EXPECT_EQ(Data::Lib::file_hash(boost::filesystem::path(missing.string())), "");
    EXPECT_EQ(log.sink->lines_with("file_hash: failed to open '" + quoted(missing) + "'").size(), 1u);
}

// Photo 1 is described by the size and hash of `content`, and the tests decide which files claim
// to be that photo. `lib` is declared before `photos` because the path is initialised from
// lib.dir.
struct ImagesFilesReaders : ::testing::Test {
    lib_test::library lib;
    fs::path photos = lib.dir.path() / "photos";
    std::string const content = "photo bytes";
    std::string hash;

    void SetUp() override {
        fs::create_directories(photos);
        // file_hash takes a path, so the bytes need a file first. The probe stays in the folder
        // without a file row, so the readers have to go by rows: with no rows they must still find
        // nothing.
        write_file(photos / "probe", content);
        hash = Data::Lib::file_hash(boost::filesystem::path((photos / "probe").string()));
        dba::unique_transaction t(lib.db);
        t.read_handle().exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
                             "image_date, add_date) VALUES (1, " +
                             std::to_string(content.size()) + ", '" + hash +
                             "', 1, 1, '20200101T000000', '20200101T000000');");
        t.commit();
    }
    // A file row for photo 1; `stored` is the modification time the row keeps (none: NULL).
    void add_row(fs::path const& p, std::optional<std::time_t> stored) {
        dba::unique_transaction t(lib.db);
        ImagesFiles f(lib.db);
        f.file_path.set(boost::filesystem::path(p.string()));
        // from_time_t counts seconds from 1970 in UTC, the same scale as set_mtime, so equal
        // numbers mean equal dates.
        if (stored) f.file_date.set(boost::posix_time::from_time_t(*stored));
        f.imageid.set(ImageId(1));
        f.insert();
        t.commit();
    }
    // A new ImagesFiles for each call keeps the row state of one search out of the next.
    std::string find() { return ImagesFiles(lib.db).find_file(ImageId(1), content.size(), hash).string(); }
    std::string load() {
        json::binary b = ImagesFiles(lib.db).loadFile(ImageId(1), content.size(), hash);
        return std::string(reinterpret_cast<char const*>(b.data()), b.size());
    }
};

TEST_F(ImagesFilesReaders, ReadersChooseAValidFile) {
    EXPECT_EQ(find(), "") << "no file rows";
    EXPECT_EQ(load(), "");

    // The stored date fits and the row comes first, so only the size, 12 bytes instead of 11, can
    // rule this file out.
    fs::path const wrong_size = photos / "a_wrong_size";
    write_file(wrong_size, content + "!");
    set_mtime(wrong_size, 1000);
    add_row(wrong_size, 1000);
    fs::path const good = photos / "b_good";
    write_file(good, content);
    set_mtime(good, 2000);
    add_row(good, 2000);
    db_test::captured_log log;
    EXPECT_EQ(find(), good.string());
    EXPECT_EQ(load(), content);
    // A candidate of the wrong size is passed over without a warning, and no hash complaint is
    // logged for it.
    EXPECT_TRUE(log.sink->lines_with("WARNING").empty() &&
                log.sink->lines_with("has incorrect hash").empty());
    EXPECT_EQ(log.sink->lines_with("loadFile: read 11 bytes from '" + quoted(good) + "'").size(), 1u);
}

TEST_F(ImagesFilesReaders, TouchedFileIsFoundInTheSecondPass) {
    fs::path const touched = photos / "touched";
    write_file(touched, content);
    // The file says 5000 and the row 4000, so the dates disagree while size and content still fit.
    set_mtime(touched, 5000);
    add_row(touched, 4000);
    db_test::captured_log log;
    EXPECT_EQ(find(), touched.string());
    auto const lines = log.sink->lines_with("has correct hash but incorrect last modified date");
    // Stops the test here if the line is missing, since lines[0] is read below.
    ASSERT_EQ(lines.size(), 1u);
    // The stored date is printed first: 4000 seconds are 01:06:40, and the file's 5000 seconds are
    // 01:23:20.
    std::string const expected =
        "file '" + quoted(touched) +
        "' has correct hash but incorrect last modified date (1970-Jan-01 01:06:40 vs. "
        "1970-Jan-01 01:23:20)";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
}

TEST_F(ImagesFilesReaders, NullDateIsFoundInTheSecondPass) {
    fs::path const undated = photos / "undated";
    write_file(undated, content);
    add_row(undated, std::nullopt);
    db_test::captured_log log;
    EXPECT_EQ(find(), undated.string());
    EXPECT_EQ(
        log.sink->lines_with("file '" + quoted(undated) + "' has correct hash but null last modified date")
            .size(),
        1u);
}

TEST_F(ImagesFilesReaders, ChangedFileOfTheSameSizeIsRefused) {
    fs::path const changed = photos / "changed";
    // The same 11 bytes in length but in capitals, so the size check passes and the hash has to
    // refuse the file.
    write_file(changed, "PHOTO BYTES");
    set_mtime(changed, 3000);
    add_row(changed, 2000);
    db_test::captured_log log;
    EXPECT_EQ(find(), "");
    EXPECT_EQ(load(), "");
    // Both readers ran, but the text sought starts with "loadFile:", so this counts the line of
    // load() alone.
    EXPECT_EQ(log.sink->lines_with("loadFile: file '" + quoted(changed) + "' has incorrect hash").size(), 1u);
}

TEST(ImagesFilesPaths, RelativePathsResolveAgainstTheOpenLibrary) {
    comm::global_event_pool().pool().start_threads(1);
    db_test::temp_dir dir;
    fs::path const folder = dir.path() / "Library";
    fs::create_directories(folder);
    auto lib = Data::LibDB::create(folder);
    ImagesFiles f(*lib);
    // The path is only set on the object; no row is inserted and no such file exists, so the
    // result comes from joining paths.
    f.file_path.set(boost::filesystem::path("sub/photo.jpg"));
    EXPECT_EQ(f.absolute_path().string(), (folder / "sub/photo.jpg").string());
    // A path that is already absolute comes back unchanged, without the library folder in front.
    f.file_path.set(boost::filesystem::path("/elsewhere/photo.jpg"));
    EXPECT_EQ(f.absolute_path().string(), "/elsewhere/photo.jpg");
    Data::LibDB::close();
}

} // namespace
