#include "stdext/cleanup.hpp"

#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>

namespace {

TEST(MakeCleanup, RunsOnceWhenTheLastCopyGoes) {
    int runs = 0;
    boost::shared_ptr<void> token = boostx::make_cleanup([&] { ++runs; });
    boost::weak_ptr<void> const watch = token;
    boost::shared_ptr<void> copy = token;
    token.reset();
    EXPECT_EQ(runs, 0) << "ran while a copy was alive";
    // A weak reference sees the token alive and yields another copy of the same pending call.
    EXPECT_FALSE(watch.expired());
    boost::shared_ptr<void> again = watch.lock();
    copy.reset();
    EXPECT_EQ(runs, 0);
    again.reset();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(watch.expired());
}

} // namespace
