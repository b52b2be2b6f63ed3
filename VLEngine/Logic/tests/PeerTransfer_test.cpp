// Photo transfers in process: the monitor's relay end is a loopback endpoint whose far side records the
// relay calls, and the engines it downloads from are a scripted peer behind the monitor's link source,
// which keeps every call until the test answers it, on a thread of its own, in any order or never.
// Expected Tiger hashes come from libgcrypt through tools/photo_fixture.py.

#include "account_test_support.hpp"
#include "library_session_fixture.hpp"
#include "relay_loopback_support.hpp"
#include "session_test_support.hpp"

#include "Data/Lib_Config.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Transfers.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/PeerMonitor.hpp"
#include "Logic/detail/PeerTransfer.hpp"
#include "applog/assert.hpp"
#include "comm/server.hpp"
#include "dba/transaction.hpp"
#include "json/json_decoder.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peer_transfer_test {

namespace {

using namespace std::chrono_literals;
using Data::Lib::ImageId;
using Data::Lib::Transfers;
using Logic::PeerMonitor;

using relay_loopback::relay_end;
using relay_loopback::relay_link;

// One call the monitor made to another engine.
struct peer_call {
    // The queueing closure in scripted_peer::link fills these four members by position, so their
    // order matters. A value-initialised peer_call, which next() returns when it gives up, has
    // empty strings and an empty handler, and calling that handler would throw.
    std::string engine;
    std::string method;
    json::object args;
    boost::function<void(json::object const&)> handler;

    // Meant for block calls: a getThumbnail call carries just "FileHash", so hash() works for both
    // methods and offset() does not. Read as long long because offsets may pass 4 GiB.
    long long offset() const { return session_test::at(args, "Offset").get<long long>(); }
    std::string hash() const { return session_test::at(args, "FileHash").get<json::string>().str(); }
    // The reply reaches the monitor on a thread of its own, as a peer connection's would.
    void answer(json::object const& reply) const {
        // The join makes the reference captures valid, since the reply and this call outlive the
        // thread. It also means the handler has run to its end when answer() returns, so a test
        // may check its direct effects at once. Work that the handler hands on to the strand still
        // needs relay.drain_strand().
        std::thread t([&] { handler(reply); });
        t.join();
    }
    // For replies easier to write as text. Text in JSON decodes to a string value, not to the byte
    // value block_reply() builds, which is how the "text instead of bytes" case is made. The text
    // must decode to an object.
    void answer(std::string const& reply_json) const {
        answer(json::decode_json(json::string(reply_json)).get<json::object>());
    }
};

// Plays the other engines. While it lives it is the link source of PeerMonitor; the links it hands
// out push each call onto calls_, and the test takes them with next() and answers them through
// peer_call::answer(). The links keep a bare `this`, so the object has to outlive their use.
class scripted_peer {
  public:
    scripted_peer() {
        // The source is static and so shared by the whole process: two scripted peers alive at
        // once would replace each other. The second argument of the source makes no difference
        // here.
        PeerMonitor::set_peer_link_source([this](std::string const& engine, bool) { return link(engine); });
    }
    // Takes the source back, because its lambda would otherwise keep pointing at a destroyed
    // object and the next fixture's monitor could call through it.
    ~scripted_peer() { PeerMonitor::set_peer_link_source({}); }

    // The oldest call not taken yet; waits a minute for one (a failed test, not a timing check).
    peer_call next() {
        std::unique_lock<std::mutex> g(mutex_);
        // The predicate covers both a call queued before the wait began and a spurious wakeup. The
        // wait releases mutex_ while sleeping, which lets the closure in link() add its call from
        // another thread.
        if (!changed_.wait_for(g, 60s, [&] { return !calls_.empty(); })) {
            // ADD_FAILURE and not an ASSERT_ macro, because those return without a value and
            // cannot be used in a function that returns one. The test goes on with an empty call.
            ADD_FAILURE() << "no call";
            return {};
        }
        peer_call c = std::move(calls_.front());
        calls_.pop_front();
        return c;
    }
    // A snapshot that does not wait. Zero says that no call was made just when the pass that could
    // have made one is over, so tests ask after a synchronous download_sync() or after draining
    // the strand.
    std::size_t pending() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_.size();
    }
    // Engines count as online until set otherwise. The change affects links asked for afterwards;
    // a link already handed out goes on queueing calls, and no pass is started by the change
    // itself.
    void set_online(std::string const& engine, bool online) {
        std::lock_guard<std::mutex> g(mutex_);
        if (online)
            offline_.erase(engine);
        else
            offline_.insert(engine);
    }

  private:
    PeerMonitor::peer_link link(std::string const& engine) {
        {
            // The lock ends with this block and is not held while the closures are built. Each
            // closure takes mutex_ anew when it is called, possibly long afterwards and on another
            // thread.
            std::lock_guard<std::mutex> g(mutex_);
            if (offline_.count(engine)) return {};
        }
        PeerMonitor::peer_link l;
        // The engine name is captured by value, as the reference passed to link() need not last as
        // long as the link. Nothing is answered here: the call is stored and control returns to
        // the monitor at once, which is what lets a test hold a reply back.
        l.call = [this, engine](std::string const& method, json::object const& args,
                                boost::function<void(json::object const&)> handler) {
            std::lock_guard<std::mutex> g(mutex_);
            calls_.push_back({engine, method, args, std::move(handler)});
            changed_.notify_all();
        };
        // Throws so that monitor code taking the synchronous path fails visibly; a synchronous
        // call could not wait for the test to answer it.
        l.call_sync = [](std::string const&, json::object const&) -> json::value {
            throw std::logic_error("no synchronous calls here");
        };
        return l;
    }

    // Guards calls_ and offline_, which the test's thread and the monitor's threads both use. It
    // is not recursive, so a method holding it must not call another that locks it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<peer_call> calls_;
    std::set<std::string> offline_;
};

// Builds the reply of a successful block call. The length is passed explicitly, so zero bytes
// inside the content survive, and an empty string becomes a block of no bytes.
json::object block_reply(std::string const& bytes) {
    json::object r;
    r[json::string("code")] = json::value(0LL);
    r[json::string("data")] = json::value(bytes.data(), bytes.size());
    return r;
}

// The bytes the call asks for.
json::object serve(peer_call const& c, std::string const& content) {
    // For 20000 bytes of content and a call at 16384 with a size of 16384, substr stops at the end
    // and gives the remaining 3616 bytes. The check in front of it matters past the end, where
    // substr would throw; an empty file, asked for at offset 0, gets an empty block.
    auto const at = static_cast<std::size_t>(c.offset());
    auto const size = static_cast<std::size_t>(session_test::at(c.args, "Size").get<long long>());
    return block_reply(at < content.size() ? content.substr(at, size) : std::string());
}

// Repeatable bytes that differ by seed and by position. The product alone repeats after 256 bytes;
// adding i >> 9 raises the values by one for each further 512 bytes. With seed 1, byte 0 is 7 and
// byte 16384 is 7 + 32 = 39, so a block written twice or at the wrong offset shows up in the
// comparison.
std::string content_of(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string
// and does not throw, so the comparison in the test reports it.
std::string read_file(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The overload with an error code makes a missing folder look like an empty one, so "no partial
// files left" holds whether or not the folder exists. The names are sorted because directory
// iteration has no defined order.
std::vector<std::string> folder_names(std::filesystem::path const& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A library session with a monitor, a relay and a scripted peer around it. The peer is declared
// first among the members, so the link source is in place before the monitor is created and is
// taken back after the monitor is released.
struct transfer_fixture : library_session_fixture::library_session {
    scripted_peer peer;
    relay_link relay;
    account_test::captured_log log;
    boost::shared_ptr<PeerMonitor> monitor;
    dba::db_sqlite user;

    transfer_fixture() {
        monitor = PeerMonitor::create(relay.state);
        user = *Data::UserDB::get();
        // Me, and peer 1 ("acct-b") with two engines online, one with a library; peer 2 set aside.
        set_user({{"reg/user/AccountId", json::value("acct-me")}});
        // SQLite's temp tables belong to a connection, so they are filled through the user
        // database's own handle. E2 is online but has no library yet; exchange_fixture::seed()
        // adds one. E3 belongs to the peer set aside and serves the refusal in
        // OwnerServesWhatThePeerMaySee.
        user_sql(
            "INSERT INTO peers(peerid, account_id, peer_state) VALUES (1, 'acct-b', 0), (2, 'acct-x', 3);"
            "INSERT INTO temp.peer_engines(engineid, peerid) VALUES ('E1', 1), ('E2', 1), ('E3', 2);"
            "INSERT INTO temp.peer_libraries(engineid, lib_handle, lib_data) VALUES ('E1', '0', '{}');");
        // As the library's opening does: its commits writing "main.transfers" start passes from now on.
        monitor->watch_transfers();
    }
    ~transfer_fixture() {
        // Released by hand because members are destroyed in reverse order, which would drop `user`
        // before the monitor. This way the fixture's hold on the monitor ends while the relay, the
        // log, the scripted peer and both databases are still there.
        monitor.reset();
        user = dba::db_sqlite();
    }

    void user_sql(std::string const& sql) {
        dba::unique_transaction t(user);
        t.read_handle().exec(sql);
        t.commit();
    }
    // Writes the values in one transaction, so they take effect together. A default-constructed
    // json::value serves to clear a setting: with "reg/user/AccountId" set that way the monitor
    // reports that it does not know its account.
    void set_user(std::map<std::string, json::value> const& values) {
        dba::unique_transaction t(user);
        Data::User::Config c(user);
        for (auto const& [k, v] : values)
            c.setValue(k, v);
        t.commit();
    }

    std::filesystem::path root() const { return folder.path() / "lib"; }
    // Just builds the path; nothing is created. Partial files lie here under the name
    // file_name_from_hash() gives, without an extension, while finished photos lie in root() with
    // ".jpg" added.
    std::filesystem::path transfer_folder() const { return root() / "Vellumo Data" / "transfer"; }

    // A photo of the peer's wanted here: its image row (absent), a waiting transfer row, a stored
    // thumbnail unless `thumbnail` is false, and rows offered by the engines given. Returns its hash.
    std::string add_photo(int id, std::string const& content,
                          std::vector<std::string> const& engines = {"E1"}, bool thumbnail = true) {
        auto const file = folder.path() / ("src" + std::to_string(id));
        // The stream is a temporary, closed and flushed at the end of this statement. That has to
        // happen before the Python program below reads the file, or the hash would be that of a
        // shorter file.
        std::ofstream(file, std::ios::binary) << content;
        std::string hash = session_test::run_program({"/usr/bin/python3",
                                                      std::string(VL_SOURCE_DIR) + "/tools/photo_fixture.py",
                                                      "tiger", file.string()})
                               .second;
        // Strips the newline the program prints. If it printed nothing, find_last_not_of gives
        // npos, adding 1 wraps to 0, and the string stays empty, so the length check below reports
        // the failure. A Tiger digest has 192 bits, which at six bits a character make 32
        // characters.
        hash.erase(hash.find_last_not_of("\n") + 1);
        EXPECT_EQ(hash.size(), 32u);
        std::string const n = std::to_string(id);
        // Photos added this way share transferid 1 and differ by image. The serial number 5 is the
        // starting point for the thumbnail tests, which expect 6 once a thumbnail has been stored.
        std::string sql =
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
            " add_date, present, hidden, serial_number) VALUES (" +
            n + ", " + std::to_string(content.size()) + ", '" + hash +
            "', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 0, 0, 5);"
            "INSERT INTO transfers(transferid, transfer_albumid, transfer_imageid, transfer_peerid,"
            " transfer_state) VALUES (1, NULL, " +
            n + ", 'acct-b', 0);";
        // With a thumbnail stored, the engine's first call for the photo is getPhotoBlock; without
        // one it is getThumbnail. The single zero byte stands for any picture, as these tests do
        // not look at it.
        if (thumbnail)
            sql += "INSERT INTO images.image_thumbnails(imageid, serial_number, image_thumbnail) VALUES (" +
                   n + ", 5, X'00');";
        // Rows with available = 1 put the photo in the state it has after an engine's
        // transfer_reply, so the download tests can skip the exchange and go straight to
        // download_sync().
        for (auto const& e : engines)
            sql += "INSERT INTO temp.transfers_current(imageid, engineid, accountid, available) VALUES (" +
                   n + ", '" + e + "', 'acct-b', 1);";
        // Plain SQL, unlike set_state(), so the commit does not name "main.transfers". Tests
        // therefore start the download themselves after adding their photos.
        exec(sql);
        return hash;
    }

    // Through the table layer, so that the commit names "main.transfers"; then the pass it starts.
    void set_state(int image, Transfers::transfer_state state) {
        {
            // The inner block ends the transaction before the strand is drained, so the pass
            // started by the commit does not meet a transaction still open here. The update
            // reaches each transfer row of the image, whichever transfer it belongs to.
            dba::unique_transaction t(db);
            Transfers tr(db);
            tr.transfer_state_.set(state);
            tr.updateWhere(tr.transfer_imageid == ImageId(image));
            t.commit();
        }
        relay.drain_strand();
    }

    // Answers block calls from the content until the last block; the calls' offsets.
    std::vector<long long> run_blocks(std::string const& content, std::string const& engine = "E1") {
        std::vector<long long> offsets;
        for (;;) {
            peer_call const c = peer.next();
            // Also catches the empty call that next() returns after its timeout: its method
            // matches nothing, so the loop ends before the empty handler would be called.
            if (c.method != "getPhotoBlock" || c.engine != engine) {
                ADD_FAILURE() << "unexpected call " << c.method << " to " << c.engine;
                return offsets;
            }
            offsets.push_back(c.offset());
            c.answer(serve(c, content));
            // A block that reaches the size is the last, with no further empty call to wait for.
            // For 49152 bytes the loop stops after offset 32768, since 32768 + 16384 = 49152; for
            // an empty file it stops after the one call at 0.
            if (static_cast<std::size_t>(c.offset()) + 16384 >= content.size()) break;
        }
        // The effects of the last block go on past its reply, so the strand is drained before the
        // caller looks at the imported file, the transfer state or pending().
        relay.drain_strand();
        return offsets;
    }

    std::string state_of(int image) {
        return rows("SELECT transfer_state FROM transfers WHERE transfer_imageid = " + std::to_string(image));
    }
    // As text, one line a row with the columns split by "|" and NULL shown as "-". "1|E1|0|-|-" is
    // thus image 1 at E1, not available, with no progress recorded. The order is fixed so that
    // tests can compare the whole text.
    std::string current_rows() {
        return rows(
            "SELECT imageid, engineid, available, transfer_bytes, transfer_total FROM temp.transfers_current"
            " ORDER BY imageid, engineid");
    }
};

// ---- the downloaders

TEST(PeerTransferBlocks, FileSizesEndOnTheReplyThatReachesTheSize) {
    struct case_type {
        std::size_t size;
        std::vector<long long> offsets;
    };
    // The sizes sit on both sides of the block limit: 16384 fits one block exactly and must not
    // cause a second call, 16385 needs one for its last byte, and 49152 is three full blocks. An
    // empty file still takes one call.
    case_type const cases[] = {
        {0, {0}}, {100, {0}}, {16384, {0}}, {16385, {0, 16384}}, {49152, {0, 16384, 32768}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        transfer_fixture f;
        std::string const content = content_of(c.size, 1);
        std::string const hash = f.add_photo(1, content);
        f.monitor->download_sync(f.db);
        EXPECT_EQ(f.run_blocks(content), c.offsets);
        auto const imported = f.root() / (PeerMonitor::file_name_from_hash(hash) + ".jpg");
        EXPECT_EQ(read_file(imported), content);
        EXPECT_TRUE(folder_names(f.transfer_folder()).empty());
        EXPECT_EQ(f.state_of(1), "4\n");
        EXPECT_EQ(f.current_rows(), "1|E1|1|" + std::to_string(c.size) + "|" + std::to_string(c.size) + "\n");
        EXPECT_EQ(f.peer.pending(), 0u);
        EXPECT_TRUE(f.monitor->transfer_engines().empty());
    }
}

TEST(PeerTransferBlocks, FileNameReplacesAllButLettersAndDigits) {
    // The five signs each become one "x", so the length stays at nine: "ab", "xx", "Z9", "xxx".
    EXPECT_EQ(PeerMonitor::file_name_from_hash("ab+/Z9=.-"), "abxxZ9xxx");
    // With the dots and the slash replaced, the result is a single path component and cannot lead
    // out of the folder it is joined to.
    EXPECT_EQ(PeerMonitor::file_name_from_hash("../x"), "xxxx");
}

// Replies that write nothing: each ends as an error reply, the row no longer offered by that engine, the
// file as it was, the download paused, and the engine goes on with its next candidate in the same pass.
TEST(PeerTransferBlocks, UnusableRepliesAreErrorReplies) {
    struct case_type {
        char const* name;
        // The reply to the second block call (offset 16384) of a 20000-byte file; "" for a block of the
        // given size.
        std::string reply;
        std::size_t block = 0;
    };
    // After the first block 20000 - 16384 = 3616 bytes are missing. A block of 3617 is therefore
    // one byte too long, and one of 16384 would end at 32768. An empty block makes no progress
    // while bytes are still missing, so it counts as an error as well.
    case_type const cases[] = {
        {"error code", R"({"code":5,"error":"refused"})"},
        {"no code", R"({"data":"x"})"},
        {"code not a number", R"({"code":"0","data":"x"})"},
        {"inactive owner's empty array", R"({"code":0,"data":[]})"},
        {"text instead of bytes", R"({"code":0,"data":"abc"})"},
        {"no data", R"({"code":0})"},
        {"empty block before the end", "", 0},
        {"past the size", "", 3617},
        {"oversize block", "", 16384},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        transfer_fixture f;
        std::string const content = content_of(20000, 2);
        std::string const hash = f.add_photo(1, content);
        std::string const other = content_of(10, 3);
        f.add_photo(2, other);
        f.monitor->download_sync(f.db);
        peer_call const first = f.peer.next();
        ASSERT_EQ(first.offset(), 0);
        // The first block is answered properly so that there is a partial file and an offset to
        // preserve; the case's reply then goes to the second call.
        first.answer(serve(first, content));
        peer_call const second = f.peer.next();
        ASSERT_EQ(second.offset(), 16384);
        if (!c.reply.empty())
            second.answer(c.reply);
        else
            second.answer(block_reply(content_of(c.block, 4)));
        // Nothing written, the row not offered any more, the download kept paused.
        auto const partial = f.transfer_folder() / PeerMonitor::file_name_from_hash(hash);
        // Can be checked without draining, because answer() returns after the handler has
        // finished.
        EXPECT_EQ(std::filesystem::file_size(partial), 16384u);
        auto const d = f.monitor->transfer_downloader(ImageId(1));
        ASSERT_TRUE(d);
        // A download without a peer is the paused state: the downloader stays registered with its
        // file and its count of bytes, ready for a later attach_peer().
        EXPECT_FALSE(d->get_peer());
        EXPECT_EQ(d->bytes_written(), 16384u);
        // The engine started on its other photo at once.
        peer_call const next = f.peer.next();
        EXPECT_EQ(next.hash(), f.rows("SELECT file_hash FROM images WHERE imageid = 2").substr(0, 32));
        EXPECT_EQ(next.offset(), 0);
        next.answer(serve(next, other));
        f.relay.drain_strand();
        // Photo 1 loses both its offer and its progress columns at E1, yet its transfer stays at
        // state 0 below: the refusal is held against the engine's row, and the photo is still
        // wanted.
        EXPECT_EQ(f.current_rows(), "1|E1|0|-|-\n2|E1|1|10|10\n");
        EXPECT_EQ(f.state_of(1), "0\n");
        EXPECT_EQ(f.state_of(2), "4\n");
        EXPECT_EQ(f.peer.pending(), 0u);
        EXPECT_TRUE(f.monitor->transfer_engines().empty());
    }
}

// Sizes and offsets at full width: a file of 4 GiB and more is asked for block by block, its size is
// recorded whole, and its first block is no oversize block.
TEST(PeerTransferBlocks, SizesOfFourGibibytesAndMoreAreKeptWhole) {
    transfer_fixture f;
    std::string const block = content_of(16384, 25);
    std::string const hash = f.add_photo(1, block);
    // 4294967306 is 2^32 + 10. Cut to 32 bits it would be 10, and the first block of 16384 bytes
    // would look larger than the file. The hash does not fit this size, which does not matter as
    // the file is never completed here.
    f.exec("UPDATE images SET file_size = 4294967306 WHERE imageid = 1");
    f.monitor->download_sync(f.db);
    peer_call const first = f.peer.next();
    first.answer(block_reply(block));
    peer_call const second = f.peer.next();
    EXPECT_EQ(second.offset(), 16384);
    EXPECT_EQ(f.current_rows(), "1|E1|1|16384|4294967306\n");
    EXPECT_EQ(std::filesystem::file_size(f.transfer_folder() / PeerMonitor::file_name_from_hash(hash)), 16384u);
}

// A late reply through a peer that was detached is dropped; the next attach, here through the account's
// other engine, asks again at the same offset, and the file ends byte for byte.
TEST(PeerTransferBlocks, DetachDropsTheLateReplyAndAttachGoesOnAtTheOffset) {
    transfer_fixture f;
    std::string const content = content_of(40000, 5);
    std::string const hash = f.add_photo(1, content, {"E1", "E2"});
    f.monitor->download_sync(f.db);
    peer_call const first = f.peer.next();
    first.answer(serve(first, content));
    peer_call const late = f.peer.next();
    EXPECT_EQ(late.offset(), 16384);
    auto const d = f.monitor->transfer_downloader(ImageId(1));
    ASSERT_TRUE(d);
    // Done while the call at 16384 is unanswered. The reply still reaches its handler, which must
    // find that its peer is gone and write nothing; otherwise the block would be written here and
    // asked for again after the attach.
    d->detach_peer();
    late.answer(serve(late, content));
    EXPECT_EQ(f.log.sink->count("photo_downloader: peer gone"), 1u);
    EXPECT_EQ(d->bytes_written(), 16384u);

    auto link = PeerMonitor::get_peer_link("E2", false);
    PeerMonitor::photo_downloader::attach_peer(d, {"acct-b", "E2", link});
    // The first offset is 16384 again because the dropped reply did not advance bytes_written().
    // The block at 32768 carries the last 40000 - 32768 = 7232 bytes.
    EXPECT_EQ(f.run_blocks(content, "E2"), (std::vector<long long>{16384, 32768}));
    EXPECT_EQ(read_file(f.root() / (PeerMonitor::file_name_from_hash(hash) + ".jpg")), content);
    EXPECT_EQ(f.state_of(1), "4\n");
}

TEST(PeerTransferBlocks, EraseFileOfAnAttachedDownloaderIsAProgrammingError) {
    transfer_fixture f;
    f.add_photo(1, content_of(20000, 6));
    f.monitor->download_sync(f.db);
    // Waiting for the call makes sure that the download has begun and a peer is attached. It stays
    // unanswered, so the peer is still attached when erase_file() runs.
    peer_call const first = f.peer.next();
    auto const d = f.monitor->transfer_downloader(ImageId(1));
    ASSERT_TRUE(d);
    try {
        d->erase_file();
        ADD_FAILURE() << "no assertion";
    } catch (applog::assertion_failure const& e) {
        EXPECT_NE(std::string(e.what()).find("!peer"), std::string::npos) << e.what();
    }
    // The assertion comes before the deletion, so a wrongly placed call costs no data.
    EXPECT_TRUE(std::filesystem::exists(d->path));
}

// The thumbnail comes before the file and is stored once with the photo's serial number + 1; refused or
// unusable thumbnails make the row unavailable and the engine goes on.
TEST(PeerTransferThumbnails, StoredOnceBeforeTheFile) {
    transfer_fixture f;
    std::string const content = content_of(300, 7);
    f.add_photo(1, content, {"E1"}, false);
    f.monitor->download_sync(f.db);
    peer_call const thumb = f.peer.next();
    EXPECT_EQ(thumb.method, "getThumbnail");
    // Compares the whole argument object, so an extra or missing argument fails the test as well.
    EXPECT_EQ(session_test::text_of(json::value(thumb.args)), R"({"FileHash":")" + thumb.hash() + R"("})");
    json::object reply;
    json::object data;
    data[json::string("Content")] = json::value("JPEG", 4);
    reply[json::string("code")] = json::value(0LL);
    reply[json::string("data")] = json::value(data);
    thumb.answer(reply);
    // Stored within the reply handler, hence no drain. The photo began with serial number 5, and
    // the thumbnail and the image row both carry 6; the hex is the four bytes of "JPEG".
    EXPECT_EQ(f.rows("SELECT serial_number, hex(image_thumbnail) FROM images.image_thumbnails"),
              "6|4A504547\n");
    EXPECT_EQ(f.rows("SELECT serial_number FROM images"), "6\n");
    EXPECT_EQ(f.run_blocks(content), (std::vector<long long>{0}));

    // A reply for a photo that has a thumbnail changes nothing.
    PeerMonitor::thumb_download again(f.monitor, f.db, "E1", ImageId(1));
    data[json::string("Content")] = json::value("OTHER", 5);
    reply[json::string("data")] = json::value(data);
    again(reply);
    EXPECT_EQ(f.rows("SELECT serial_number, hex(image_thumbnail) FROM images.image_thumbnails"),
              "6|4A504547\n");
    EXPECT_EQ(f.rows("SELECT serial_number FROM images"), "6\n");
}

TEST(PeerTransferThumbnails, RefusedThumbnailsMakeTheRowUnavailable) {
    char const* const replies[] = {
        R"({"code":3,"error":"not found"})",
        R"({"code":0,"data":[]})",
        R"({"code":0,"data":{"Content":"text"}})",
        R"({"code":0,"data":{}})",
    };
    for (auto const* r : replies) {
        SCOPED_TRACE(r);
        transfer_fixture f;
        f.add_photo(1, content_of(10, 8), {"E1"}, false);
        std::string const other = content_of(10, 9);
        f.add_photo(2, other);
        f.monitor->download_sync(f.db);
        peer_call const thumb = f.peer.next();
        ASSERT_EQ(thumb.method, "getThumbnail");
        thumb.answer(r);
        EXPECT_EQ(f.rows("SELECT count(*) FROM images.image_thumbnails WHERE imageid = 1"), "0\n");
        // Photo 2 has its thumbnail, so the engine's next call is already a block call.
        // run_blocks() would report anything else, such as a file request for photo 1.
        EXPECT_EQ(f.run_blocks(other), (std::vector<long long>{0}));
        EXPECT_EQ(f.current_rows(), "1|E1|0|-|-\n2|E1|1|10|10\n");
    }
}

// ---- the scheduling

TEST(PeerTransferDownloads, TwoEnginesOfferingOneImageFetchItOnce) {
    transfer_fixture f;
    std::string const content = content_of(20000, 10);
    f.add_photo(1, content, {"E1", "E2"});
    f.monitor->download_sync(f.db);
    peer_call const first = f.peer.next();
    EXPECT_EQ(first.engine, "E1");
    // A second pass while the first call is open: E2 is idle and offers the same image, but the
    // image already has a downloader, so no call may follow.
    f.monitor->download_sync(f.db);
    EXPECT_EQ(f.peer.pending(), 0u);
    first.answer(serve(first, content));
    peer_call const second = f.peer.next();
    EXPECT_EQ(second.engine, "E1");
    second.answer(serve(second, content));
    f.relay.drain_strand();
    EXPECT_EQ(f.peer.pending(), 0u);
    EXPECT_EQ(f.state_of(1), "4\n");
}

// A hold pauses the download on the next pass and the engine starts another candidate; back at 0, the
// paused download comes before a new one and goes on at its offset.
TEST(PeerTransferDownloads, HoldPausesAndResumesAtTheOffset) {
    transfer_fixture f;
    std::string const held_later = content_of(10, 11);
    std::string const paused = content_of(40000, 12);
    std::string const third = content_of(10, 13);
    std::string const hash1 = f.add_photo(1, held_later);
    std::string const hash2 = f.add_photo(2, paused);
    std::string const hash3 = f.add_photo(3, third);
    // With photo 1 held, photo 2 is the first candidate, which gives the test a paused download
    // whose id is higher than that of a waiting one.
    f.set_state(1, Transfers::held_1);
    f.monitor->download_sync(f.db);
    peer_call const first = f.peer.next();
    EXPECT_EQ(first.hash(), hash2);
    first.answer(serve(first, paused));
    peer_call const late = f.peer.next();
    EXPECT_EQ(late.offset(), 16384);

    // The pass started by this commit detaches E1 from photo 2 although a call is open. Photo 1 is
    // still held, so the freed engine turns to photo 3.
    f.set_state(2, Transfers::held_2);
    peer_call const started = f.peer.next();
    EXPECT_EQ(started.hash(), hash3);
    late.answer(serve(late, paused));
    EXPECT_EQ(f.log.sink->count("photo_downloader: peer gone"), 1u);

    // Both back at 0 while photo 3 is under way: the engine is busy; when it is done, the paused one
    // goes first although photo 1 has the lower id.
    f.set_state(1, Transfers::waiting);
    f.set_state(2, Transfers::waiting);
    // E1 runs one download at a time, so the two photos released again must wait for photo 3 to
    // end.
    EXPECT_EQ(f.peer.pending(), 0u);
    started.answer(serve(started, third));
    f.relay.drain_strand();
    peer_call const resumed = f.peer.next();
    EXPECT_EQ(resumed.hash(), hash2);
    EXPECT_EQ(resumed.offset(), 16384);
    resumed.answer(serve(resumed, paused));
    // The resumed block covered 16384 to 32768, so one block of photo 2 is left. Photo 1, never
    // started until now, follows from offset 0.
    EXPECT_EQ(f.run_blocks(paused), (std::vector<long long>{32768}));
    EXPECT_EQ(f.run_blocks(held_later), (std::vector<long long>{0}));
    for (auto const& [hash, content] : std::vector<std::pair<std::string, std::string>>{
             {hash1, held_later}, {hash2, paused}, {hash3, third}})
        EXPECT_EQ(read_file(f.root() / (PeerMonitor::file_name_from_hash(hash) + ".jpg")), content);
    EXPECT_EQ(f.rows("SELECT group_concat(transfer_state) FROM transfers"), "4,4,4\n");
}

// A photo that arrived by other means: the rows waiting for it are done, the partial file goes and the
// downloader with it. A transfer row removed meanwhile does not stop its download.
TEST(PeerTransferDownloads, PresentPhotoDropsThePartialFileAndRemovedRowRunsToItsEnd) {
    transfer_fixture f;
    std::string const first_content = content_of(20000, 14);
    std::string const second_content = content_of(20000, 15);
    std::string const hash1 = f.add_photo(1, first_content);
    // Offered by the other engine so that both downloads run side by side and each is left with
    // one open call.
    std::string const hash2 = f.add_photo(2, second_content, {"E2"});
    f.monitor->download_sync(f.db);
    peer_call const a = f.peer.next();
    peer_call const b = f.peer.next();
    EXPECT_EQ(a.engine, "E1");
    EXPECT_EQ(b.engine, "E2");
    a.answer(serve(a, first_content));
    b.answer(serve(b, second_content));
    peer_call const a2 = f.peer.next();
    peer_call const b2 = f.peer.next();

    // Written as plain SQL to the images table, which starts no pass; hence the explicit
    // sync_transfers() that follows.
    f.exec("UPDATE images SET present = 1 WHERE imageid = 1");
    f.monitor->sync_transfers(f.db);
    f.relay.drain_strand();
    EXPECT_EQ(f.state_of(1), "4\n");
    EXPECT_FALSE(f.monitor->transfer_downloader(ImageId(1)));
    EXPECT_FALSE(std::filesystem::exists(f.transfer_folder() / PeerMonitor::file_name_from_hash(hash1)));
    // The late reply finds no downloader at all, and so logs "object gone", where a merely
    // detached one logs "peer gone". Nothing may be written, or the deleted partial file would
    // come back.
    a2.answer(serve(a2, first_content));
    EXPECT_EQ(f.log.sink->count("photo_downloader: object gone"), 1u);

    {
        // Goes through the table layer so that the commit starts a pass. The download must survive
        // that pass even though its transfer row is gone.
        dba::unique_transaction t(f.db);
        Transfers tr(f.db);
        tr.deleteWhere(tr.transfer_imageid == ImageId(2));
        t.commit();
    }
    f.relay.drain_strand();
    b2.answer(serve(b2, second_content));
    f.relay.drain_strand();
    EXPECT_EQ(read_file(f.root() / (PeerMonitor::file_name_from_hash(hash2) + ".jpg")), second_content);
    EXPECT_EQ(folder_names(f.transfer_folder()), std::vector<std::string>{});
}

TEST(PeerTransferDownloads, ImportNameTakesTheFirstFreeCounter) {
    transfer_fixture f;
    std::string const content = content_of(50, 16);
    std::string const hash = f.add_photo(1, content);
    std::string const name = PeerMonitor::file_name_from_hash(hash);
    // With the plain name and "_0" taken, the import has to settle on "_1" and leave both existing
    // files as they are.
    std::ofstream(f.root() / (name + ".jpg")) << "a";
    std::ofstream(f.root() / (name + "_0.jpg")) << "b";
    f.monitor->download_sync(f.db);
    f.run_blocks(content);
    EXPECT_EQ(read_file(f.root() / (name + "_1.jpg")), content);
    EXPECT_EQ(read_file(f.root() / (name + ".jpg")), "a");
    EXPECT_EQ(read_file(f.root() / (name + "_0.jpg")), "b");
}

TEST(PeerTransferDownloads, HashMismatchMakesTheRowUnavailableAndTheEngineGoesOn) {
    transfer_fixture f;
    std::string const content = content_of(100, 17);
    std::string const hash = f.add_photo(1, content);
    std::string const other = content_of(10, 18);
    f.add_photo(2, other);
    f.monitor->download_sync(f.db);
    peer_call const c = f.peer.next();
    std::string wrong = content;
    // Flips one bit and keeps the length, so the block passes the size checks and the fault can be
    // found by the hash of the finished file.
    wrong[50] ^= 1;
    c.answer(serve(c, wrong));
    EXPECT_EQ(f.run_blocks(other), (std::vector<long long>{0}));
    EXPECT_EQ(f.current_rows(), "1|E1|0|-|-\n2|E1|1|10|10\n");
    EXPECT_EQ(f.state_of(1), "0\n");
    EXPECT_FALSE(std::filesystem::exists(f.root() / (PeerMonitor::file_name_from_hash(hash) + ".jpg")));
    // Unlike an unusable reply, which leaves a paused download, a wrong hash ends the downloader:
    // there is no telling which block was bad, so there is no offset to go on from.
    EXPECT_FALSE(f.monitor->transfer_downloader(ImageId(1)));
}

// A write that fails (a destination on a full device) fails the transfer and deletes the file.
TEST(PeerTransferDownloads, FailedWriteGivesStateThreeAndDeletesTheFile) {
    transfer_fixture f;
    std::string const content = content_of(100, 19);
    std::string const hash = f.add_photo(1, content);
    std::string const other = content_of(10, 20);
    f.add_photo(2, other);
    std::filesystem::create_directories(f.transfer_folder());
    auto const destination = f.transfer_folder() / PeerMonitor::file_name_from_hash(hash);
    // Writes to /dev/full fail with "no space left", while opening it works. The failure thus
    // comes in the write and not when the destination is created, which
    // DownloadThatCannotStartReleasesTheEngine covers.
    std::filesystem::create_symlink("/dev/full", destination);
    f.monitor->download_sync(f.db);
    peer_call const c = f.peer.next();
    c.answer(serve(c, content));
    f.relay.drain_strand();
    EXPECT_EQ(f.state_of(1), "3\n");
    // symlink_status looks at the link itself. A plain exists() would follow it to /dev/full,
    // which is there whether or not the link was deleted.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(destination)));
    EXPECT_EQ(f.run_blocks(other), (std::vector<long long>{0}));
}

// A transfer folder that cannot be made: the pass logs it and the engine is free again.
TEST(PeerTransferDownloads, DownloadThatCannotStartReleasesTheEngine) {
    transfer_fixture f;
    f.add_photo(1, content_of(10, 21));
    // An ordinary file under the folder's name keeps the folder from being created, so the
    // download fails before its first call.
    std::ofstream(f.root() / "Vellumo Data" / "transfer") << "not a folder";
    f.monitor->download_sync(f.db);
    EXPECT_EQ(f.peer.pending(), 0u);
    EXPECT_TRUE(f.monitor->transfer_engines().empty());
    EXPECT_FALSE(f.monitor->transfer_downloader(ImageId(1)));
    EXPECT_EQ(f.log.sink->count("failed to create destination file"), 1u) << f.log.sink->all();
}

// Without a link to the engine a paused download stays as it is: no new downloader truncates its file.
TEST(PeerTransferDownloads, ResumeWithoutALinkLeavesThePausedDownload) {
    transfer_fixture f;
    std::string const content = content_of(20000, 22);
    std::string const hash = f.add_photo(1, content);
    f.monitor->download_sync(f.db);
    peer_call const first = f.peer.next();
    first.answer(serve(first, content));
    peer_call const late = f.peer.next();
    f.set_state(1, Transfers::held_1);
    auto const d = f.monitor->transfer_downloader(ImageId(1));
    ASSERT_TRUE(d);
    f.peer.set_online("E1", false);
    // Starts a pass that wants to resume but gets an empty link. The same downloader has to be
    // found afterwards, with its 16384 bytes, and the engine must not be left marked as busy.
    f.set_state(1, Transfers::waiting);
    EXPECT_EQ(f.peer.pending(), 0u);
    EXPECT_EQ(f.monitor->transfer_downloader(ImageId(1)), d);
    EXPECT_EQ(std::filesystem::file_size(f.transfer_folder() / PeerMonitor::file_name_from_hash(hash)),
              16384u);
    EXPECT_TRUE(f.monitor->transfer_engines().empty());
    f.peer.set_online("E1", true);
    // Coming back online starts nothing by itself, so the pass is run by hand. It resumes at
    // 16384, which shows that the paused download was taken up again and not replaced.
    f.monitor->download_sync(f.db);
    peer_call const resumed = f.peer.next();
    EXPECT_EQ(resumed.offset(), 16384);
    resumed.answer(serve(resumed, content));
    f.relay.drain_strand();
    EXPECT_EQ(read_file(f.root() / (PeerMonitor::file_name_from_hash(hash) + ".jpg")), content);
    (void)late;
}

// A library closed mid-download: nothing of it moves or changes, and the engine fetches for the library
// opened next.
TEST(PeerTransferDownloads, LibrarySwitchedMidDownloadLeavesTheOtherLibraryAlone) {
    transfer_fixture f;
    std::string const content = content_of(20000, 23);
    std::string const hash = f.add_photo(1, content);
    f.monitor->download_sync(f.db);
    peer_call const first = f.peer.next();
    first.answer(serve(first, content));
    peer_call const last = f.peer.next();

    // The last block arrives after the library was closed.
    Data::LibDB::close();
    last.answer(serve(last, content));
    auto const partial = f.transfer_folder() / PeerMonitor::file_name_from_hash(hash);
    EXPECT_EQ(read_file(partial), content);
    EXPECT_FALSE(std::filesystem::exists(f.root() / (PeerMonitor::file_name_from_hash(hash) + ".jpg")));
    EXPECT_TRUE(f.monitor->transfer_engines().empty());
    EXPECT_EQ(f.state_of(1), "0\n");

    // Another library with the same image id for another photo.
    std::filesystem::create_directories(f.folder.path() / "lib2");
    auto const second = Data::LibDB::create(f.folder.path() / "lib2");
    dba::db_sqlite const db2(*second);
    std::string const content2 = content_of(100, 24);
    auto const file = f.folder.path() / "src2";
    std::ofstream(file, std::ios::binary) << content2;
    std::string hash2 =
        session_test::run_program({"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/photo_fixture.py",
                                   "tiger", file.string()})
            .second;
    hash2.erase(hash2.find_last_not_of("\n") + 1);
    // Uses image id 1 and transfer id 1 again on purpose, so that a downloader left over from the
    // first library could be mistaken for this photo's.
    library_session_fixture::exec_sql(
        db2,
        "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
        " present, hidden) VALUES (1, 100, '" +
            hash2 +
            "', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 0, 0);"
            "INSERT INTO transfers(transferid, transfer_albumid, transfer_imageid, transfer_peerid,"
            " transfer_state) VALUES (1, NULL, 1, 'acct-b', 0);"
            "INSERT INTO images.image_thumbnails(imageid, serial_number, image_thumbnail) VALUES (1, 0, "
            "X'00');");
    // Must come before the reply: a transfer_reply marks only rows already asked of its engine,
    // and this call does the asking for the new library.
    f.monitor->watch_transfers();
    f.monitor->handle_transfer_reply(
        json::array{json::value("E1")},
        json::decode_json(json::string(R"({"type":"transfer_reply","hashes":[")" + hash2 + R"("]})"))
            .get<json::object>());
    peer_call const c = f.peer.next();
    EXPECT_EQ(c.hash(), hash2);
    c.answer(serve(c, content2));
    f.relay.drain_strand();
    EXPECT_EQ(read_file(f.folder.path() / "lib2" / (PeerMonitor::file_name_from_hash(hash2) + ".jpg")),
              content2);
    // The first library's partial file and transfer row are checked once more, since the second
    // download ran under the same image id.
    EXPECT_EQ(read_file(partial), content);
    EXPECT_EQ(f.state_of(1), "0\n");
    Data::LibDB::close();
}

// ---- the exchange

struct exchange_fixture : transfer_fixture {
    // The relay calls made before the account update that sync_account sends now.
    std::vector<std::string> calls() {
        // Drained first so that passes already started have sent their relay calls. The account
        // update sent next then follows them and serves as a fence: lines are read up to the
        // message with a "sync" member, which is left out of the result. Each use consumes what it
        // reads, so the next one returns just newer calls.
        relay.drain_strand();
        monitor->sync_account();
        std::vector<std::string> out;
        for (;;) {
            std::string const line = relay.client->line();
            if (line.empty()) {
                ADD_FAILURE() << "no fence";
                return out;
            }
            json::object const o = json::decode_json(json::string(line)).get<json::object>();
            json::object const& args = session_test::at(o, "args").get<json::object>();
            auto const& m = session_test::at(args, "message").get<json::object>();
            if (m.count(json::string("sync"))) return out;
            out.push_back(session_test::at(o, "method").get<json::string>().str() + " " +
                          session_test::text_of(json::value(args)));
        }
    }
    // Expected calls take the same way through decode_json and text_of as the recorded ones, so
    // spacing in the literals does not matter.
    static std::string call_text(std::string const& args) {
        return "notify_once " + session_test::text_of(json::decode_json(json::string(args)));
    }
    static std::string request(std::string const& engine, std::string const& hashes) {
        return call_text(R"({"ids":[")" + engine +
                         R"("],"from":[],"message":{"type":"transfer_request","hashes":[)" + hashes + "]}}");
    }
    // Images 1 to 3 wanted from "acct-b" (hashes out of byte order by id), 4 wanted but present, 5
    // wanted from an account with no engine online.
    void seed() {
        // In byte order the hashes are "B3", "a2", "c1", since capitals sort before small letters.
        // Ids 1, 2, 3 hold them in another order, so a request sorted by id or without regard to
        // case would differ from the expected text.
        exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date,"
             " present, hidden) VALUES"
             " (1, 1, 'c1', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 0, 0),"
             " (2, 1, 'a2', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 0, 0),"
             " (3, 1, 'B3', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 0, 0),"
             " (4, 1, 'd4', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 1, 0),"
             " (5, 1, 'e5', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 0, 0);"
             "INSERT INTO transfers(transferid, transfer_albumid, transfer_imageid, transfer_peerid, "
             "transfer_state)"
             " VALUES (1, NULL, 1, 'acct-b', 0), (1, NULL, 2, 'acct-b', 0), (1, NULL, 3, 'acct-b', 0),"
             " (1, NULL, 4, 'acct-b', 0), (1, NULL, 5, 'acct-c', 0);");
        user_sql("INSERT INTO temp.peer_libraries(engineid, lib_handle, lib_data) VALUES ('E2', '0', '{}');");
        // No downloads in these cases.
        peer.set_online("E1", false);
        peer.set_online("E2", false);
    }
    json::object message(std::string const& type, std::string const& hashes) {
        return json::decode_json(json::string(R"({"type":")" + type + R"(","hashes":)" + hashes + "}"))
            .get<json::object>();
    }
};

TEST(PeerTransferExchange, WatchingAsksEachEngineForWhatItLacks) {
    exchange_fixture f;
    f.seed();
    f.monitor->watch_transfers();
    f.relay.drain_strand();
    EXPECT_EQ(f.calls(), (std::vector<std::string>{f.request("E1", R"("B3","a2","c1")"),
                                                   f.request("E2", R"("B3","a2","c1")")}));
    // A row with available = 0 records that the engine has been asked. Images 4 and 5 have none:
    // the first is present, so its transfer is done, and the second has no engine to ask.
    EXPECT_EQ(f.current_rows(), "1|E1|0|-|-\n1|E2|0|-|-\n2|E1|0|-|-\n2|E2|0|-|-\n3|E1|0|-|-\n3|E2|0|-|-\n");
    EXPECT_EQ(f.rows("SELECT transfer_imageid, transfer_state FROM transfers ORDER BY 1"),
              "1|0\n2|0\n3|0\n4|4\n5|0\n");

    // A commit writing transfers asks only for what is new; one writing other tables asks nothing.
    {
        // The image goes in as plain SQL and the transfer through the table layer, so that the
        // commit names the transfers table and starts a pass.
        dba::unique_transaction t(f.db);
        t.read_handle().exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
                             " image_date, add_date) VALUES (6, 1, 'f6', 1, 1, '2020-01-01 00:00:00',"
                             " '2020-01-01 00:00:00')");
        Transfers tr(f.db);
        tr.transferid.set(Data::Lib::TransferId(2));
        tr.transfer_imageid.set(ImageId(6));
        tr.transfer_peerid.set("acct-b");
        tr.insert();
        t.commit();
    }
    EXPECT_EQ(f.calls(), (std::vector<std::string>{f.request("E1", R"("f6")"), f.request("E2", R"("f6")")}));
    {
        // Also through the table layer, but on images alone: this shows that the pass depends on
        // which table was written, not on how.
        dba::unique_transaction t(f.db);
        Data::Lib::Images images(f.db);
        images.caption.set("c");
        images.updateWhere(images.imageid == ImageId(1));
        t.commit();
    }
    EXPECT_EQ(f.calls(), std::vector<std::string>{});
    EXPECT_EQ(f.log.sink->count("PeerMonitor::sync_transfers()"), 4u);

    // A reply marks only the rows asked of its engine; a hash never asked of it changes nothing.
    f.exec(
        "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date)"
        " VALUES (7, 1, 'g7', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00')");
    // "a2" was asked of E1, "g7" is an image without a transfer, and "zz" is no image at all. E2's
    // row for the same photo must stay unavailable, as the reply speaks for E1.
    f.monitor->handle_transfer_reply(json::array{json::value("E1")},
                                     f.message("transfer_reply", R"(["a2","g7","zz"])"));
    EXPECT_EQ(f.rows("SELECT imageid, engineid FROM temp.transfers_current WHERE available"), "2|E1\n");
    EXPECT_EQ(f.rows("SELECT count(*) FROM temp.transfers_current"), "8\n");

    // A re-announcement starts the engine from scratch.
    f.monitor->request_transfers("E1", Data::User::PeerId(1));
    EXPECT_EQ(f.calls(), (std::vector<std::string>{f.request("E1", R"("B3","a2","c1","f6")")}));
    EXPECT_EQ(f.rows("SELECT count(*) FROM temp.transfers_current WHERE available"), "0\n");
    EXPECT_EQ(f.rows("SELECT count(*) FROM temp.transfers_current"), "8\n");
}

TEST(PeerTransferExchange, BadMessagesAreDropped) {
    exchange_fixture f;
    f.seed();
    f.monitor->watch_transfers();
    // Reads away the requests sent by watching, so that the empty lists expected below mean no new
    // calls.
    f.calls();
    std::string const before = f.current_rows();
    struct case_type {
        char const* name;
        json::array ids;
        std::string hashes;
        char const* logged;
    };
    case_type const cases[] = {
        {"no hashes", {json::value("E1")}, "[]", nullptr},
        {"hashes not strings", {json::value("E1")}, "[1,null]", nullptr},
        {"no ids", {}, R"(["a2"])", "PeerMonitor: invalid engine id"},
        {"engine not online", {json::value("E9")}, R"(["a2"])", "PeerMonitor: engine not online: E9"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by the cases, hence the count taken beforehand. Both handlers get the
        // same ids and each logs once, which makes n + 2.
        std::size_t const n = c.logged ? f.log.sink->count(c.logged) : 0;
        f.monitor->handle_transfer_reply(c.ids, f.message("transfer_reply", c.hashes));
        f.monitor->handle_transfer_request(c.ids, f.message("transfer_request", c.hashes));
        if (c.logged) {
            EXPECT_EQ(f.log.sink->count(c.logged), n + 2);
        }
        EXPECT_EQ(f.current_rows(), before);
        EXPECT_EQ(f.calls(), std::vector<std::string>{});
    }
}

TEST(PeerTransferExchange, NoLibraryOpenOnlyLogs) {
    exchange_fixture f;
    f.seed();
    Data::LibDB::close();
    f.monitor->watch_transfers();
    f.monitor->request_transfers("E1", Data::User::PeerId(1));
    f.monitor->handle_transfer_reply(json::array{json::value("E1")},
                                     f.message("transfer_reply", R"(["a2"])"));
    f.monitor->handle_transfer_request(json::array{json::value("E1")},
                                       f.message("transfer_request", R"(["a2"])"));
    // The shorter text is contained in the longer one, so the four messages here include the two
    // counted on the next line.
    EXPECT_EQ(f.log.sink->count("library not open"), 4u) << f.log.sink->all();
    EXPECT_EQ(f.log.sink->count("library not open ("), 2u);
    EXPECT_EQ(f.calls(), std::vector<std::string>{});
}

// The owner's side: only present, visible photos of shared albums, and only to an active peer.
TEST(PeerTransferExchange, OwnerServesWhatThePeerMaySee) {
    exchange_fixture f;
    // One photo for each reason: 11 and 15 may be served, 12 is hidden, 13 is in no album and 14
    // is not present. The request adds "zz", a hash the library does not know.
    f.exec(
        "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES (1, NULL, 'event', "
        "'Trip');"
        "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
        " present, hidden) VALUES"
        " (11, 1, 'v11', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 1, 0),"
        " (12, 1, 'h12', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 1, 1),"
        " (13, 1, 'n13', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 1, 0),"
        " (14, 1, 'a14', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 0, 0),"
        " (15, 1, 'V15', 1, 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 1, 0);"
        "INSERT INTO album_images(albumid, imageid, image_position) VALUES (1, 11, 1), (1, 12, 2), (1, 14, "
        "3),"
        " (1, 15, 4);");
    std::string const wanted = R"(["v11","h12","n13","a14","V15","zz"])";
    // The first id names the asking engine. The reply is addressed to the ids exactly as they
    // came, which is why "hash-b" appears again in the expected call.
    auto const ask = [&](char const* engine, std::string const& hashes) {
        f.monitor->handle_transfer_request(json::array{json::value(engine), json::value("hash-b")},
                                           f.message("transfer_request", hashes));
        return f.calls();
    };
    EXPECT_EQ(ask("E1", wanted), std::vector<std::string>{});
    EXPECT_EQ(f.log.sink->count("library not shared"), 1u);
    std::string table;
    {
        // The permissions table belongs to an account and its name comes from
        // ensureAlbumPermissionsTable(), so it must be made before the plain INSERT below can use
        // the name.
        dba::unique_transaction t(f.db);
        Data::Lib::Config c(f.db);
        table = c.ensureAlbumPermissionsTable("acct-me");
        c.setAccountValue("acct-me", "/sharing/enable", json::value(true));
        t.commit();
    }
    f.exec("INSERT INTO " + table +
           "(album_type, albumid, entityid, permission) VALUES (NULL, NULL, NULL, 1)");
    // Of the six hashes two remain, in byte order with "V15" before "v11". When nothing remains,
    // as in the next check, no reply is sent at all, not even an empty list.
    EXPECT_EQ(ask("E1", wanted), (std::vector<std::string>{f.call_text(
                                     R"({"ids":["E1","hash-b"],"from":[],"message":{"type":"transfer_reply",)"
                                     R"("hashes":["V15","v11"]}})")}));
    EXPECT_EQ(ask("E1", R"(["h12","n13","a14"])"), std::vector<std::string>{});
    // A peer set aside learns nothing.
    EXPECT_EQ(ask("E3", wanted), std::vector<std::string>{});
    EXPECT_EQ(f.log.sink->count("PeerMonitor: transfer request from a peer that is not active: E3"), 1u);
    // Without an account of my own nothing is answered.
    f.set_user({{"reg/user/AccountId", json::value()}});
    f.monitor->handle_transfer_request(json::array{json::value("E1")}, f.message("transfer_request", wanted));
    EXPECT_EQ(f.log.sink->count("PeerMonitor: my account id not known"), 1u);
    // The account id is put back before calls() runs, because its fence is an account update sent
    // by sync_account().
    f.set_user({{"reg/user/AccountId", json::value("acct-me")}});
    EXPECT_EQ(f.calls(), std::vector<std::string>{});
}

} // namespace

} // namespace peer_transfer_test
