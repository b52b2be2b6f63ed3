/*
 * Checks the queue that hands items from one thread to another, and the text form of an item. The
 * queue tests follow its life: values leave in the order they came, a pop on an empty queue blocks
 * until a push or a stop, and after a stop both push and pop throw. The blocking cases run the pop
 * in a future, which also carries its exception back to the test.
 */
#include "fsmon/item.hpp"
#include "fsmon/synced_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace {

using fsmon::item;
using queue = synced_queue<int>;

TEST(SyncedQueue, PopsInOrderAndTellsWhenEmpty) {
    queue q;
    q.push(1);
    q.push(2);
    EXPECT_EQ(q.size(), 2u);
    // Starts as true so that the first check proves pop wrote to it. The flag tells whether the
    // queue is empty after the pop: false with 2 still queued, then true.
    bool empty = true;
    EXPECT_EQ(q.pop(empty), 1);
    EXPECT_FALSE(empty);
    EXPECT_EQ(q.pop(empty), 2);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(q.empty());
}

TEST(SyncedQueue, PopWaitsForPush) {
    queue q;
    auto popped = std::async(std::launch::async, [&] {
        bool empty = false;
        return q.pop(empty);
    });
    // A slow start of the other thread also ends in a timeout, so a busy machine cannot make this
    // check fail.
    EXPECT_EQ(popped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << "pop returned from an empty queue";
    q.push(7);
    EXPECT_EQ(popped.get(), 7);
}

TEST(SyncedQueue, StopWakesAWaitingPop) {
    queue q;
    auto popped = std::async(std::launch::async, [&] {
        bool empty = false;
        q.pop(empty);
    });
    EXPECT_EQ(popped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    q.stop();
    // get() rethrows what the pop threw on the other thread.
    EXPECT_THROW(popped.get(), queue::shutdown);
}

TEST(SyncedQueue, AfterStopEveryCallThrowsAndItemsAreGone) {
    queue q;
    q.push(1);
    q.push(2);
    q.stop();
    bool empty = false;
    EXPECT_THROW(q.pop(empty), queue::shutdown) << "items queued before stop must not be handed out";
    EXPECT_THROW(q.push(3), queue::shutdown);
    EXPECT_EQ(q.size(), 0u);
}

TEST(Item, PrintedForm) {
    // The constructor takes the new path before the old one, while the printed form shows old ->
    // new.
    struct case_t {
        item value;
        std::string expected;
    } const cases[] = {
        {item(), "NO_CHANGE"},
        {item(item::CREATE_FILE, "a/b.jpg"), "CREATE_FILE '\"a/b.jpg\"'"},
        {item(item::MODIFY_FILE, "b.jpg"), "MODIFY_FILE '\"b.jpg\"'"},
        {item(item::REMOVE_FILE, "b.jpg"), "REMOVE_FILE '\"b.jpg\"'"},
        {item(item::RENAME_FILE, "new.jpg", "old.jpg"), "RENAME_FILE '\"old.jpg\"' -> '\"new.jpg\"'"},
        {item(item::CREATE_DIR, "d"), "CREATE_DIR '\"d\"'"},
        {item(item::RENAME_DIR, "e", "d"), "RENAME_DIR '\"d\"' -> '\"e\"'"},
        {item(item::REMOVE_DIR, "d"), "REMOVE_DIR '\"d\"'"},
        {item(item::REMOVE_ROOT, ""), "REMOVE_ROOT"},
        {item(item::RENAME_ROOT, ""), "RENAME_ROOT -> ??"},
        {item(static_cast<item::change_type>(42), "x"), "UNKNOWN"},
        // Quotes and the escape character itself are escaped with "&".
        {item(item::CREATE_FILE, "say \"hi\" & go.jpg"), "CREATE_FILE '\"say &\"hi&\" && go.jpg\"'"},
    };
    for (auto const& c : cases) {
        std::ostringstream out;
        out << c.value;
        EXPECT_EQ(out.str(), c.expected);
    }
}

} // namespace
