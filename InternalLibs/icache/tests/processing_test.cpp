// The rendered-image cache: one rendering per key, forced renderings replacing the file in one step, and
// requests for other keys going on while one key is busy.

#include "icache/processing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "test_support.hpp"

namespace {

namespace bfs = boost::filesystem;

std::string contents(bfs::path const& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A producer that writes `text` and counts its calls.
icache::processing::producer writer(std::string text, std::atomic<int>& calls) {
    return [text, &calls](bfs::path const& p) {
        ++calls;
        std::ofstream(p.string(), std::ios::binary) << text;
    };
}

struct Processing : ::testing::Test {
    db_test::temp_dir dir;
    icache::processing cache{bfs::path(dir.path().string())};
    bfs::path file(std::string const& name) const { return bfs::path((dir.path() / name).string()); }
};

TEST_F(Processing, RendersOnceAndServesFromTheFolder) {
    std::atomic<int> calls{0};
    bfs::path const first = cache.get_or_produce("k1", false, writer("one", calls));
    EXPECT_EQ(first, file("k1.jpg"));
    EXPECT_EQ(contents(first), "one");
    EXPECT_EQ(cache.get_or_produce("k1", false, writer("two", calls)), first);
    EXPECT_EQ(contents(first), "one");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(bfs::exists(file("k1_tmp.jpg")));
    // A later cache object on the same folder serves the file too.
    icache::processing later{bfs::path(dir.path().string())};
    EXPECT_EQ(later.get_or_produce("k1", false, writer("three", calls)), first);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(Processing, ForcedRenderingsReplaceTheFileOrLeaveIt) {
    std::atomic<int> calls{0};
    cache.get_or_produce("k", false, writer("old", calls));
    EXPECT_EQ(contents(cache.get_or_produce("k", true, writer("new", calls))), "new");
    EXPECT_EQ(calls.load(), 2);
    auto const failing = [](bfs::path const& p) {
        std::ofstream(p.string()) << "half";
        throw std::runtime_error("producer failed");
    };
    EXPECT_THROW(cache.get_or_produce("k", true, failing), std::runtime_error);
    EXPECT_EQ(contents(file("k.jpg")), "new");
    // The key's lock was released: the next request proceeds.
    EXPECT_EQ(contents(cache.get_or_produce("k", false, writer("x", calls))), "new");
    // A first rendering that fails leaves no "<key>.jpg".
    EXPECT_THROW(cache.get_or_produce("n", false, failing), std::runtime_error);
    EXPECT_FALSE(bfs::exists(file("n.jpg")));
}

// While a forced rendering runs, readers of the returned path always find a complete file.
TEST_F(Processing, AForcedRenderingNeverRemovesTheFile) {
    std::atomic<int> calls{0};
    cache.get_or_produce("k", false, writer("0", calls));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread reader([&] {
        while (!done)
            if (contents(file("k.jpg")).empty()) ++missing;
    });
    for (int i = 1; i <= 200; ++i)
        cache.get_or_produce("k", true, writer(std::to_string(i), calls));
    done = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
}

TEST_F(Processing, TwoThreadsAskingForOneNewKeyProduceOnce) {
    std::atomic<int> calls{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto const slow = [&](bfs::path const& p) {
        ++calls;
        released.wait();
        std::ofstream(p.string()) << "done";
    };
    auto a = std::async(std::launch::async, [&] { return cache.get_or_produce("same", false, slow); });
    auto b = std::async(std::launch::async, [&] { return cache.get_or_produce("same", false, slow); });
    release.set_value();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(calls.load(), 1);
}

// One key's producer is held; a second request waits for that key; a request for another key still
// completes.
TEST_F(Processing, ABusyKeyDoesNotHoldUpOtherKeys) {
    std::atomic<int> calls{0};
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    auto const held = [&](bfs::path const& p) {
        entered.set_value();
        released.wait();
        std::ofstream(p.string()) << "busy";
    };
    auto first = std::async(std::launch::async, [&] { return cache.get_or_produce("busy", false, held); });
    entered.get_future().wait();
    auto second = std::async(std::launch::async,
                             [&] { return cache.get_or_produce("busy", false, writer("x", calls)); });
    // Give the second request time to block on the busy key.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto other = std::async(std::launch::async,
                            [&] { return cache.get_or_produce("other", false, writer("o", calls)); });
    bool const other_done = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(other_done) << "the request for another key waited for the busy key";
    EXPECT_EQ(contents(other.get()), "o");
    EXPECT_EQ(contents(second.get()), "busy");
    EXPECT_EQ(contents(first.get()), "busy");
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
