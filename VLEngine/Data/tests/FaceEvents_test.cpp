// The data events of faces and persons reach subscribers of the process-wide event pool only after the
// outermost commit, one delivery per poster, never after a rollback.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesEvents.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_PersonsEvents.hpp"
#include "FacesTestSupport.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "test_support.hpp"
#include "json/json_decoder.hpp"

namespace face_events_test_cases {

namespace {

using lib_test::exec;

using Data::Lib::FaceId;
using Data::Lib::Faces;
using Data::Lib::FacesAssigned;
using Data::Lib::FacesDeleted;
using Data::Lib::PersonId;
using Data::Lib::Persons;
using Data::Lib::PersonsDeleted;

// Deliveries run on the EVENT pool; one thread keeps them in posting order.
void start_event_threads() {
    static bool const started = [] {
        comm::global_event_pool().pool().start_threads(1);
        return true;
    }();
    (void)started;
}

// "A:person:faces", "D:faces" or "P:persons" per delivery, in arrival order.
struct recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;

    template <class Set> static std::string ids(Set const& s) {
        std::string out;
        for (auto const& id : s)
            out += (out.empty() ? "" : ",") + std::to_string(id.value());
        return out;
    }
    void add(std::string const& e) {
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back(e);
        changed.notify_all();
    }
    // Waits (a generous bound, not a timing check) until n deliveries arrived.
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock<std::mutex> g(mutex);
        changed.wait_for(g, std::chrono::seconds(20), [&] { return seen.size() >= n; });
        return seen;
    }
    // Events of one commit are separate jobs on the pool's threads, so they may arrive in any order.
    std::multiset<std::string> set_of(std::size_t n) {
        auto const v = wait_for(n);
        return {v.begin(), v.end()};
    }
    std::vector<std::string> now() {
        std::lock_guard<std::mutex> g(mutex);
        return seen;
    }
};

struct FaceEvents : ::testing::Test, faces_test::fixture {
    recorder r;
    std::vector<boost::shared_ptr<void const>> handles;

    void SetUp() override {
        start_event_threads();
        auto& pool = comm::global_event_pool();
        handles.push_back(pool.register_callback<FacesAssigned>([this](FacesAssigned const& e) {
            r.add("A:" + std::to_string(e.person_id.value()) + ":" + recorder::ids(e.face_ids));
        }));
        handles.push_back(pool.register_callback<FacesDeleted>(
            [this](FacesDeleted const& e) { r.add("D:" + recorder::ids(e.face_ids)); }));
        handles.push_back(pool.register_callback<PersonsDeleted>(
            [this](PersonsDeleted const& e) { r.add("P:" + recorder::ids(e.person_ids)); }));
        exec(lib.db, "INSERT INTO faces(faceid, imageid, personid, dirty_sem) VALUES"
                     " (1, 1, 2, 0), (2, 1, NULL, 0), (3, 2, NULL, 0), (4, 2, NULL, 0), (5, 2, NULL, 0),"
                     " (6, 1, 3, NULL);");
    }
};

TEST_F(FaceEvents, PostedAfterTheOutermostCommitOnly) {
    db_test::captured_log log;
    {
        Data::undo_state::record rec(state);
        dba::unique_transaction outer(lib.db);
        {
            dba::unique_transaction inner(lib.db);
            Faces(lib.db).assign_person(rec, PersonId(1), {FaceId(1), FaceId(2), FaceId(3)});
            inner.commit();
        }
        EXPECT_TRUE(log.sink->lines_with("event posted").empty()) << "nothing is posted before the commit";
        outer.commit();
    }
    EXPECT_EQ(r.wait_for(1), (std::vector<std::string>{"A:1:2,3"})) << "only the faces that had nobody";

    // A rollback posts nothing: the later commit's event is the next one to arrive.
    {
        Data::undo_state::record rec(state);
        dba::unique_transaction t(lib.db);
        Faces(lib.db).delete_faces(rec, {FaceId(4)});
    }
    act([&](auto& rec) { Faces(lib.db).delete_faces(rec, {FaceId(5), FaceId(99)}); });
    EXPECT_EQ(r.wait_for(2).back(), "D:5,99") << "the set as requested";
    EXPECT_EQ(r.now().size(), 2u);
}

// Each entry of an assignment's undo that gives faces without person to somebody posts its own event;
// the undo operation of a person's faces posts the whole set; deleting persons posts them, and the
// faces outside recognition that go with them.
TEST_F(FaceEvents, EveryPoster) {
    {
        dba::unique_transaction t(lib.db);
        // p = 25, q = 41; faces 4 = 71, 5 = 87, 1 = 23.
        Faces::update_person(lib.db, json::decode_json(json::string("[[25,[71]],[41,[87,23]],[null,[39]]]")));
        t.commit();
    }
    EXPECT_EQ(r.set_of(2), (std::multiset<std::string>{"A:1:4", "A:2:5"}));
    {
        dba::unique_transaction t(lib.db);
        Persons::update_faces(lib.db, json::decode_json(json::string("[57,[71,23]]")));
        t.commit();
    }
    EXPECT_EQ(r.wait_for(3).back(), "A:3:1,4");
    act([&](auto& rec) { Persons(lib.db).deletePersons(rec, {PersonId(3)}); });
    EXPECT_EQ(r.set_of(5), (std::multiset<std::string>{"A:1:4", "A:2:5", "A:3:1,4", "D:6", "P:3"}));
    act([&](auto& rec) { Persons(lib.db).mergePersons(rec, PersonId(1), {PersonId(2)}, false); });
    EXPECT_EQ(r.wait_for(6).back(), "P:2");
}

TEST_F(FaceEvents, ThrowingHandlerStillGetsTheNextEvent) {
    db_test::captured_log log;
    int calls = 0;
    handles.push_back(comm::global_event_pool().register_callback<FacesDeleted>([&](FacesDeleted const& e) {
        if (++calls == 1) throw std::runtime_error("handler failed");
        r.add("again:" + recorder::ids(e.face_ids));
    }));
    act([&](auto& rec) { Faces(lib.db).delete_faces(rec, {FaceId(2)}); });
    act([&](auto& rec) { Faces(lib.db).delete_faces(rec, {FaceId(3)}); });
    std::vector<std::string> const seen = r.wait_for(3);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
              (std::set<std::string>{"D:2", "D:3", "again:3"}));
    EXPECT_FALSE(log.sink->lines_with("exception in callback for event").empty());
}

TEST_F(FaceEvents, WithoutSubscribersTheEventIsDropped) {
    handles.clear();
    db_test::captured_log log;
    act([&](auto& rec) { Faces(lib.db).delete_faces(rec, {FaceId(2)}); });
    auto const lines = log.sink->lines_with("event posted (no callbacks): ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(typeid(FacesDeleted).name()), std::string::npos) << lines[0];
}

} // namespace

} // namespace face_events_test_cases
