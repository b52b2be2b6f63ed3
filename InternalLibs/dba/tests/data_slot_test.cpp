/*
 * Checks the per-connection data slots, where a connection keeps at most one value for each C++
 * type and hands it out through a pointer that also holds the slot's lock. A slot is granted only
 * inside a shared or unique transaction, or from a rollback listener. The value outlives the
 * transaction, is seen by copies of the database handle, and is destroyed when replaced, reset to
 * null or when the connection closes. Another thread waits for a held slot, whereas the same
 * thread gets an assertion failure.
 */
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "applog/assert.hpp"
#include "connection.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/transaction.hpp"
#include "test_support.hpp"

namespace data_slot_test_cases {

namespace {

struct counter {
    int value = 0;
};
struct other_value {
    std::string text;
};

// Counts live instances so that a test can see a value destroyed.
struct tracked {
    static inline int alive = 0;
    tracked() { ++alive; }
    ~tracked() { --alive; }
};

// Each call yields a connection of its own although the argument is the same, which the check for
// separate slots per connection relies on.
dba::db_sqlite memory_db() {
    dba::db_sqlite db;
    db.open(typeid(dba::db_sqlite::transaction_mutex<counter>));
    return db;
}

TEST(DbaDataSlots, OneValuePerTypeAndConnection) {
    dba::db_sqlite db = memory_db();
    dba::db_sqlite second = memory_db();
    {
        dba::shared_transaction t(db);
        auto slot = db.get_data_ptr<counter>();
        EXPECT_FALSE(slot);
        slot.reset(new counter{5});
        EXPECT_TRUE(slot);
    }
    // A copied handle refers to the same connection, so the 5 stored through db is found through
    // the copy, also after the transaction that stored it has ended.
    dba::db_sqlite copy = db;
    {
        dba::unique_transaction t(copy);
        auto const& const_copy = copy;
        auto slot = const_copy.get_data_ptr<counter>();
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->value, 5);
        EXPECT_FALSE(copy.get_data_ptr<other_value>()) << "another type has its own slot";
        t.commit();
    }
    {
        dba::shared_transaction t(second);
        EXPECT_FALSE(second.get_data_ptr<counter>()) << "another connection has its own slot";
    }
}

TEST(DbaDataSlots, NeedASharedOrUniqueTransaction) {
    dba::db_sqlite db = memory_db();
    try {
        db.get_data_ptr<counter>();
        ADD_FAILURE() << "a slot outside a transaction";
    } catch (dba::logic_error const& e) {
        EXPECT_STREQ(e.what(), "must be in a shared or unique transaction");
    }
    {
        // An upgrade transaction alone isn't enough to get a slot.
        dba::upgrade_transaction u(db);
        EXPECT_THROW(db.get_data_ptr<counter>(), dba::logic_error);
    }
    // The temporary lock lives until the end of the full expression, so it covers the call to
    // empty() too.
    EXPECT_TRUE(db.state->data(dba::db_sqlite::connection::leaf_lock(db.state->data_mutex)).empty())
        << "a refused request creates no slot";
    // From a rollback listener it is allowed.
    bool reached = false;
    db.add_rollback_listener([&](dba::db_sqlite const& d, std::set<std::string> const&) {
        auto slot = dba::db_sqlite(d).get_data_ptr<counter>();
        // Becomes true only if the slot was granted and is empty. The listener runs because the
        // transaction below ends without a commit.
        reached = !slot;
        return true;
    });
    { dba::unique_transaction t(db); }
    EXPECT_TRUE(reached);
}

TEST(DbaDataSlots, ResetToNullDestroysTheValue) {
    dba::db_sqlite db = memory_db();
    {
        dba::shared_transaction t(db);
        auto slot = db.get_data_ptr<tracked>();
        slot.reset(new tracked);
        EXPECT_EQ(tracked::alive, 1);
        // The new object exists before the old one is deleted, so the count passes through 2 and
        // settles at 1.
        slot.reset(new tracked);
        EXPECT_EQ(tracked::alive, 1);
        slot.reset(nullptr);
        EXPECT_EQ(tracked::alive, 0);
        EXPECT_FALSE(slot);
        slot.reset(new tracked);
    }
    // This is the only handle to the connection, so resetting it closes the connection and
    // destroys the value left in the slot.
    db.reset();
    EXPECT_EQ(tracked::alive, 0) << "the connection deletes its slots when it closes";
}

TEST(DbaDataSlots, ASecondThreadWaitsForAHeldSlot) {
    dba::db_sqlite db = memory_db();
    std::latch held(1), release(1);
    std::atomic<bool> second_has_it{false};
    std::atomic<bool> first_released{false};
    std::thread first([&] {
        dba::shared_transaction t(db);
        auto slot = db.get_data_ptr<counter>();
        slot.reset(new counter{1});
        // Signals only once the slot is held, so the second thread can't get there first.
        held.count_down();
        release.wait();
        // Both writes happen while the slot is still held; it is released before the transaction
        // when the lambda ends. The second thread must therefore see the 2 and the flag.
        slot->value = 2;
        first_released = true;
    });
    held.wait();
    std::thread second([&] {
        dba::shared_transaction t(db);
        auto slot = db.get_data_ptr<counter>();
        EXPECT_TRUE(first_released) << "the second thread got the slot while the first held it";
        EXPECT_EQ(slot->value, 2);
        second_has_it = true;
    });
    // Another type's slot is free meanwhile.
    {
        // Shared transactions can coexist, so this one doesn't wait for the first thread.
        dba::shared_transaction t(db);
        EXPECT_FALSE(db.get_data_ptr<other_value>());
    }
    EXPECT_FALSE(second_has_it);
    release.count_down();
    first.join();
    second.join();
    EXPECT_TRUE(second_has_it);
}

TEST(DbaDataSlots, AskingAgainForAHeldSlotFailsInsteadOfWaiting) {
    dba::db_sqlite db = memory_db();
    dba::shared_transaction t(db);
    auto slot = db.get_data_ptr<counter>();
    // Waiting here would never end, since the thread would be waiting for itself. Holding one slot
    // doesn't prevent it from taking another type's slot.
    EXPECT_THROW(db.get_data_ptr<counter>(), applog::assertion_failure);
    EXPECT_NO_THROW(db.get_data_ptr<other_value>());
}

} // namespace

} // namespace data_slot_test_cases
