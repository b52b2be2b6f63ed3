/*
 * Exercises comm::protocol from choosing a type by the first bytes, through creation and linking
 * to a message processor, to what happens once handling a chunk throws. The creation and linking
 * cases use connections that are never connected; the failure cases either drive a harness through
 * a client or call process_some directly. Much of the outcome is read from captured log lines, so
 * those tests declare the log before anything that writes to it.
 */
#include "comm_test_support.hpp"

#include "applog/assert.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace comm_test;

TEST(Protocol, FirstByteChoosesTheProtocolType) {
    struct row {
        std::string first;
        comm::protocol::protocol_type expected;
    };
    // Only the leading byte matters: a newline gives AMF3, but "\r\n" gives JSON because of its
    // carriage return, and "get" is refused where "GET" is HTTP. The last row passes a length of
    // 1, since a plain "\0" literal would become an empty string and repeat the row above it.
    std::vector<row> const rows = {
        {"GET / HTTP/1.1", comm::protocol::HTTP},
        {"Z", comm::protocol::HTTP},
        {"\n\x0b", comm::protocol::AMF3},
        {"{\"a\":1}", comm::protocol::JSON},
        {" {", comm::protocol::JSON},
        {"\t", comm::protocol::JSON},
        {"\r\n", comm::protocol::JSON},
        {"\f", comm::protocol::JSON},
        {"[1]", comm::protocol::NONE},
        {"get", comm::protocol::NONE},
        {"\x80", comm::protocol::NONE},
        {"\xff", comm::protocol::NONE},
        {"", comm::protocol::NONE},
        {std::string("\0", 1), comm::protocol::NONE},
    };
    for (auto const& r : rows)
        EXPECT_EQ(comm::protocol::determine_protocol(r.first), r.expected)
            << "first bytes '" << r.first << "'";
}

TEST(Protocol, CreateMakesHttpJsonAndAmf3AndRefusesEveryOtherType) {
    captured_log log;
    comm::service_pool pool(0, "CREATE");
    auto conn = comm::tcp_connection::create(pool);
    for (int type : {0, 7}) {
        try {
            comm::protocol::create(type, pool.make_strand(), boost::make_shared<test_processor>(), conn,
                                   false);
            ADD_FAILURE() << "type " << type << " created";
        } catch (std::logic_error const& e) {
            EXPECT_STREQ(e.what(), "unknown protocol");
        }
    }
    // The message follows the connection name directly, once for each of the two refused types.
    EXPECT_EQ(log.sink->lines_with(conn->name() + "unknown protocol").size(), 2u);
    for (int type : {1, 2, 3}) {
        auto proc = boost::make_shared<test_processor>();
        auto p = comm::protocol::create(type, pool.make_strand(), proc, conn, false);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->type(), type);
        EXPECT_EQ(proc->get_protocol(), p) << "the processor is linked to its new protocol";
    }
    EXPECT_EQ(log.sink->lines_with("setting protocol to JSON").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("setting protocol to AMF3").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("setting protocol to HTTP").size(), 1u);
}

TEST(Protocol, AFailedChunkDiscardsTheRestAndClosesAfterQueuedWrites) {
    captured_log log;
    harness h(test_protocol::mode::echo);
    client c(h.port());
    c.send("{");
    ASSERT_TRUE(h.wait_for_connections(1));
    EXPECT_EQ(c.read(1), "{");
    auto proto = h.protocols()[0];
    // The echo has already been read back, so the first chunk is done before its handling is
    // replaced; only "x" meets the throwing handler.
    proto->on_chunk = [](std::string const&) { throw std::runtime_error("cannot decode"); };
    c.send("x");
    auto [rest, eof] = c.read_to_end();
    EXPECT_TRUE(eof);
    EXPECT_EQ(log.sink->lines_with("exception during process_some: cannot decode").size(), 1u);
    EXPECT_EQ(h.connections()[0]->shutdown_reason(), comm::connection::LOCAL_REQUEST);
}

TEST(Protocol, DiscardsChunksAfterAFailure) {
    captured_log log;
    comm::service_pool pool(1, "STRAND");
    auto conn = comm::tcp_connection::create(pool);
    auto proto = test_protocol::attach(conn, test_protocol::mode::record);
    int calls = 0;
    proto->on_chunk = [&calls](std::string const&) {
        ++calls;
        throw std::runtime_error("bad");
    };
    std::string a = "a", b = "b";
    comm::protocol::process_some(proto, a);
    comm::protocol::process_some(proto, b);
    EXPECT_TRUE(a.empty());
    // The line is logged for the second chunk, so once it appears the handler has had its chance
    // to run twice, and a count of 1 proves the second was skipped.
    EXPECT_TRUE(wait_until(
        [&] { return !log.sink->lines_with("read data discarded due to previous error").empty(); }));
    EXPECT_EQ(calls, 1);
    proto.reset();
    conn.reset();
    pool.join();
}

TEST(Protocol, LinksProcessorAndCountsLiveInstances) {
    captured_log log;
    // A baseline, so instances left alive elsewhere do not disturb the comparisons.
    auto const before = applog::leak_detector<comm::protocol>::refcount.count();
    comm::service_pool pool(0, "LINK");
    auto conn = comm::tcp_connection::create(pool);
    auto processor = boost::make_shared<test_processor>();
    {
        auto proto = test_protocol::attach(conn, test_protocol::mode::record, processor);
        EXPECT_EQ(processor->get_protocol(), proto);
        EXPECT_EQ(proto->get_connection(), conn);
        EXPECT_EQ(proto->log_name(), conn->name());
        EXPECT_EQ(applog::leak_detector<comm::protocol>::refcount.count(), before + 1);
        EXPECT_THROW(processor->set_protocol(proto), applog::assertion_failure);
    }
    // The link does not own the protocol: leaving the block destroys it though the processor lives
    // on, and the processor then answers null.
    EXPECT_FALSE(processor->get_protocol());
    EXPECT_EQ(applog::leak_detector<comm::protocol>::refcount.count(), before);
    // The test still held the processor: the destructor says so.
    EXPECT_EQ(log.sink->lines_with("message_processor is not unique (2)").size(), 1u);
}

} // namespace
