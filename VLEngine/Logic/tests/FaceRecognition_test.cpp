// The face recognition service on the real face library, over small libraries whose face rows carry
// labelled faces as templates (FaceRecognitionTestSupport.hpp).

#include "FaceRecognitionTestSupport.hpp"

#include "Data/Lib_FaceClusters.hpp"
#include "Data/Lib_FaceTemplates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/UndoState.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace face_recognition_test_cases {

using namespace face_recognition_test;
using FaceRecognitionService = RecognitionTest;

// Photos 1 and 2 hold faces of label 0, photo 3 one of label 1: the thread settles and clusters them
// by itself; once a person is given the first face, the other label-0 face is suggested.
TEST_F(FaceRecognitionService, ClustersThenSuggests) {
    photo(1);
    photo(2);
    photo(3);
    face(11, 1, 0);
    face(21, 2, 0);
    face(31, 3, 1);
    auto service = Logic::FaceRecognition::create(db(), watched());
    ASSERT_TRUE(watch_.wait_idle(
        [&] { return sql("SELECT count(*) FROM faces WHERE dirty_sem <> 0 OR clusterid IS NULL") == "0"; }));
    std::string const clusters = sql("SELECT faceid, clusterid FROM faces ORDER BY faceid");
    std::string const a = sql("SELECT clusterid FROM faces WHERE faceid = 11");
    EXPECT_EQ(sql("SELECT clusterid FROM faces WHERE faceid = 21"), a) << clusters;
    EXPECT_NE(sql("SELECT clusterid FROM faces WHERE faceid = 31"), a) << clusters;
    EXPECT_EQ(sql("SELECT c.clusterid, c.face_count FROM face_clusters c ORDER BY c.face_count DESC"),
              sql("SELECT clusterid, count(*) FROM faces GROUP BY clusterid ORDER BY count(*) DESC"));

    person(7, 0);
    Data::undo_state state;
    {
        Data::undo_state::record r(state);
        dba::unique_transaction t(db());
        Data::Lib::Faces(db()).assign_person(r, PersonId(7), {FaceId(11)});
        t.commit();
    }
    ASSERT_TRUE(watch_.wait_idle([&] {
        return sql("SELECT dirty_sem FROM persons WHERE personid = 7") == "0" &&
               sql("SELECT count(*) FROM faces WHERE dirty_sem > 0 AND personid IS NULL") == "0";
    })) << sql("SELECT personid, dirty_sem FROM persons")
        << "\n"
        << recognition_log();
    EXPECT_EQ(sql("SELECT faceid, suspectid FROM faces ORDER BY faceid"), "11,- 21,7 31,-");
    EXPECT_EQ(sql("SELECT s.faceid, s.personid FROM face_suspects s JOIN faces f USING (faceid)"
                  " WHERE f.personid IS NULL ORDER BY s.faceid"),
              "21,7");
    EXPECT_EQ(sql("SELECT thumbid, thumb_auto FROM persons WHERE personid = 7"), "11,1");
    service->stop();
}

// A stored template that the face library cannot read fails only its own face, once.
TEST_F(FaceRecognitionService, UnreadableTemplatesAreParked) {
    photo(1);
    photo(2);
    person(5, 1);
    face(11, 1, 0);
    face(12, 1, 99);
    face(21, 2, 99, "5", "1");
    auto service = Logic::FaceRecognition::create(db(), watched());
    ASSERT_TRUE(watch_.wait_idle([&] {
        return sql("SELECT count(*) FROM faces WHERE dirty_sem > 0 OR (clusterid IS NULL AND dirty_sem IS "
                   "NOT NULL "
                   "AND personid IS NULL)") == "0" &&
               sql("SELECT dirty_sem FROM persons") == "0";
    })) << sql("SELECT faceid, dirty_sem, clusterid FROM faces")
        << "\n"
        << recognition_log();
    EXPECT_EQ(sql("SELECT faceid, dirty_sem FROM faces ORDER BY faceid"), "11,0 12,- 21,-");
    EXPECT_EQ(sql("SELECT count(*) FROM face_suspects"), "0");
    service->stop();
}

// The items, applied by hand on a state whose memory the unidentified load filled.
TEST_F(FaceRecognitionService, ItemsFollowTheDatabase) {
    photo(1);
    photo(2);
    photo(3, false);
    person(7, 0);
    face(11, 1, 0, "NULL", "0");
    face(12, 1, 1, "NULL", "0");
    face(21, 2, 0, "NULL", "0");
    face(22, 2, 1, "NULL", "0");
    face(31, 3, 1, "NULL", "0");
    Logic::FaceRecognition::settings s;
    auto m = boost::make_shared<internal>(db(), s);
    internal::worker_state w;
    run_load<internal::load_unidentified_work>(*m, w);
    auto loaded = [&] {
        return loaded_faces(*m) + " / " + std::to_string(m->m_images.size()) + "," +
               std::to_string(m->m_images_by_date.size());
    };
    ASSERT_EQ(loaded(), "11 12 21 22 / 2,2");

    unsigned commits = 0;
    db().add_commit_listener([&](dba::db_sqlite const&, std::set<std::string> const& tables) {
        if (!tables.empty()) ++commits;
        return true;
    });
    auto apply = [&](internal::item_type& item) {
        dba::upgrade_transaction t(db());
        item.apply_update(m.get(), t);
    };
    // Face 11 still unidentified (a stale event): kept. Face 12 given a person: gone.
    lib_test::exec(db(), "UPDATE faces SET personid = 7 WHERE faceid = 12");
    commits = 0;
    struct {
        char const* what;
        std::function<boost::shared_ptr<internal::item_type>()> item;
        std::string expected;
    } const cases[] = {
        {"empty set", [] { return boost::shared_ptr<internal::item_type>(new internal::faces_deleted({})); },
         "11 12 21 22 / 2,2"},
        {"faces never loaded",
         [] {
             return boost::shared_ptr<internal::item_type>(
                 new internal::faces_deleted({FaceId(31), FaceId(99)}));
         },
         "11 12 21 22 / 2,2"},
        {"stale and real",
         [] {
             return boost::shared_ptr<internal::item_type>(
                 new internal::faces_deleted({FaceId(11), FaceId(12)}));
         },
         "11 21 22 / 2,2"},
        {"image present again",
         [] { return boost::shared_ptr<internal::item_type>(new internal::images_deleted({ImageId(1)})); },
         "11 21 22 / 2,2"},
        {"existing person",
         [] { return boost::shared_ptr<internal::item_type>(new internal::persons_deleted({PersonId(7)})); },
         "11 21 22 / 2,2"},
    };
    for (auto const& c : cases) {
        auto const item = c.item();
        apply(*item);
        EXPECT_EQ(loaded(), c.expected) << c.what;
    }
    EXPECT_EQ(commits, 0u) << "the items only read";

    lib_test::exec(db(), "UPDATE images SET present = 0 WHERE imageid = 2");
    internal::images_deleted gone({ImageId(2)});
    apply(gone);
    EXPECT_EQ(loaded(), "11 / 1,1");
    internal::faces_deleted last({FaceId(11)});
    lib_test::exec(db(), "DELETE FROM faces WHERE faceid = 11");
    apply(last);
    EXPECT_EQ(loaded(), " / 0,0") << "an image without faces leaves with its date entry";
}

// The memory limit keeps the faces of the newest photos; the boundary photo has none loaded.
TEST_F(FaceRecognitionService, LoadsWithinTheLimit) {
    for (long long image = 1; image <= 3; ++image) {
        photo(image);
        face(image * 10 + 1, image, 0, "NULL", "0");
        face(image * 10 + 2, image, 1, "NULL", "0");
    }
    photo(4, false);
    face(41, 4, 0, "NULL", "0");
    face(13, 1, -1, "NULL", "0");
    struct {
        std::uint32_t limit;
        std::string loaded;
    } const cases[] = {
        // Counted rows by image id descending: 3 3 2 2 1 1 1 (face 13 counts, having no template).
        {2, "31 32"}, {3, "31 32"}, {4, "21 22 31 32"}, {6, "21 22 31 32"}, {7, "11 12 21 22 31 32"},
    };
    for (auto const& c : cases) {
        Logic::FaceRecognition::settings s;
        s.max_unknown_faces = c.limit;
        auto m = boost::make_shared<internal>(db(), s);
        internal::worker_state w;
        run_load<internal::load_unidentified_work>(*m, w);
        EXPECT_EQ(loaded_faces(*m), c.loaded) << "limit " << c.limit;
    }

    // A face of a photo that is not present is loaded when asked for by id; one without a template is
    // reported and parked.
    Logic::FaceRecognition::settings s;
    auto m = boost::make_shared<internal>(db(), s);
    std::set<FaceId> wanted{FaceId(41), FaceId(13)};
    std::optional<internal::load_missing_unidentified> loader;
    {
        dba::upgrade_transaction t(db());
        loader.emplace(t, wanted);
    }
    EXPECT_EQ(wanted, std::set<FaceId>{FaceId(13)});
    EXPECT_EQ(sql("SELECT dirty_sem FROM faces WHERE faceid = 13"), "-");
    EXPECT_EQ(count("no vmk template found for faces:  13"), 1u) << recognition_log();
    EXPECT_EQ(count("WARNING"), 1u) << recognition_log();
    vmk::context_type const context = internal::create_recognition_context();
    Logic::face_position_list const got = loader->finish(*m, context);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front()->first, FaceId(41));
    EXPECT_EQ(m->m_image_by_face.size(), 1u);
}

// Clusters keep their face counts through the faces' updates and deletes; a deleted cluster lets go of
// its faces; the view shows only faces with a template. Read with the sqlite3 CLI on the closed library.
TEST_F(FaceRecognitionService, ClusterCountsAndTheTemplateView) {
    photo(1);
    face(11, 1, 0);
    face(12, 1, 1);
    face(13, 1, -1);
    Data::Lib::ClusterId a, b;
    {
        dba::unique_transaction t(db());
        for (Data::Lib::ClusterId* id : {&a, &b}) {
            Data::Lib::FaceClusters c(db());
            c.face_count.set(0);
            c.insert(&c.clusterid);
            *id = c.clusterid.get();
        }
        t.commit();
    }
    EXPECT_NE(a, b);
    auto point = [&](long long face, Data::Lib::ClusterId const& cluster) {
        dba::unique_transaction t(db());
        Data::Lib::Faces w(db());
        w.clusterid.set(cluster);
        w.updateRow(FaceId(face));
        t.commit();
    };
    point(11, a);
    point(12, a);
    point(13, a);
    point(12, b);
    lib_test::exec(db(), "DELETE FROM faces WHERE faceid = 13");
    {
        dba::shared_transaction t(db());
        Data::Lib::FacesWithTemplates ft(db());
        EXPECT_EQ(dba::query_set(ft.faceid), (std::set<FaceId>{FaceId(11), FaceId(12)}));
    }
    {
        dba::unique_transaction t(db());
        Data::Lib::FaceClusters c(db());
        c.deleteWhere(c.clusterid == a);
        t.commit();
    }
    lib_.close();
    std::string const counts = lib_.cli("library", "SELECT clusterid, face_count FROM face_clusters;");
    EXPECT_EQ(counts, std::to_string(b.value()) + "|1");
    EXPECT_EQ(lib_.cli("library", "SELECT faceid, coalesce(clusterid, '-') FROM faces ORDER BY faceid;"),
              "11|-\n12|" + std::to_string(b.value()));
}

// A persons update that fails in the middle of its comparisons writes nothing; the next pass rebuilds
// the person and scores it in full, so the suggestions end as in a run without the failure.
TEST_F(FaceRecognitionService, FailedPersonsUpdateIsRedone) {
    photo(1);
    photo(2);
    photo(7);
    person(7, 1);
    face(11, 1, 0, "NULL", "0");
    face(21, 2, 1, "NULL", "0");
    face(71, 7, 0, "7", "1");
    std::atomic<unsigned> compares{0};
    std::atomic<bool> failed{false};
    Logic::FaceRecognition::settings s = watched();
    s.compare_hook = [&](std::int64_t, std::int64_t) {
        if (++compares == 2 && !failed.exchange(true)) throw std::runtime_error("comparison refused");
    };
    auto service = Logic::FaceRecognition::create(db(), s);
    ASSERT_TRUE(watch_.wait_idle([&] {
        return sql("SELECT dirty_sem FROM persons WHERE personid = 7") == "0" &&
               sql("SELECT count(*) FROM faces WHERE personid IS NULL AND (dirty_sem > 0 OR clusterid IS "
                   "NULL)") == "0";
    })) << sql("SELECT faceid, dirty_sem, clusterid, suspectid FROM faces")
        << "\n"
        << recognition_log();
    EXPECT_TRUE(failed);
    EXPECT_EQ(sql("SELECT faceid, suspectid FROM faces ORDER BY faceid"), "11,7 21,- 71,-");
    service->stop();
}

TEST(FaceRecognitionLimit, TenFacesPerMebibyteWithinBounds) {
    struct {
        std::uint32_t memory_mb;
        std::uint32_t limit;
    } const cases[] = {{0, 5000},     {256, 5000},   {499, 5000},   {500, 5000},
                       {1024, 10240}, {2000, 20000}, {2001, 20000}, {4096, 20000}};
    for (auto const& c : cases)
        EXPECT_EQ(Logic::FaceRecognition::max_unknown_faces_limit(c.memory_mb), c.limit)
            << c.memory_mb << " MiB";
}

// Only commits that touch faces or persons queue an item; the listener lets go once the state is gone.
TEST_F(FaceRecognitionService, CommitsQueueItems) {
    Logic::FaceRecognition::settings s;
    auto m = boost::make_shared<internal>(db(), s);
    boost::weak_ptr<internal> const weak = m;
    struct {
        std::set<std::string> tables;
        bool keep;
        std::size_t items;
    } const cases[] = {
        {{"main.images"}, true, 0},
        {{}, true, 0},
        {{"main.persons"}, true, 1},
        {{"main.images", "main.faces"}, true, 2},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(internal::queue_nop(weak, c.tables), c.keep);
        EXPECT_EQ(m->m_items.size(), c.items);
    }
    m.reset();
    EXPECT_FALSE(internal::queue_nop(weak, {"main.faces"}));
    EXPECT_TRUE(internal::queue_nop(weak, {"main.images"}));
}

// Pause tokens are shared; the thread waits while one lives and goes on once the last is gone; a stop
// while paused ends it.
TEST_F(FaceRecognitionService, PauseTokens) {
    photo(1);
    face(11, 1, 0);
    auto service = Logic::FaceRecognition::create(db(), watched());
    ASSERT_TRUE(
        watch_.wait_idle([&] { return sql("SELECT count(*) FROM faces WHERE clusterid IS NULL") == "0"; }));
    auto const callers_lines = [&] {
        std::size_t n = 0; // the thread logs the line too when a pass meets the pause
        for (std::string const& line : log_.sink->lines_with("FaceRecognition: paused"))
            if (line.find("FACEREC") == std::string::npos) ++n;
        return n;
    };
    std::size_t const before = callers_lines();
    auto first = service->pause();
    std::size_t const once = callers_lines();
    auto second = service->pause();
    EXPECT_FALSE(first.owner_before(second) || second.owner_before(first)) << "one shared token";
    EXPECT_TRUE(service->is_paused());
    EXPECT_GT(once, before);
    EXPECT_EQ(callers_lines(), once) << "the second call shares the token and logs nothing";
    first.reset();
    EXPECT_TRUE(service->is_paused());
    second.reset();
    EXPECT_FALSE(service->is_paused());

    // Paused before a change: the change waits for the end of the pause.
    auto token = service->pause();
    photo(2);
    face(21, 2, 0);
    lib_test::exec(db(), "SELECT 1"); // a commit of nothing
    {
        dba::unique_transaction t(db());
        Data::Lib::Faces w(db());
        w.dirty_sem.set(2);
        w.updateWhere(w.faceid == FaceId(21));
        t.commit();
    }
    token.reset();
    ASSERT_TRUE(watch_.wait_idle([&] {
        return sql("SELECT count(*) FROM faces WHERE clusterid IS NULL OR dirty_sem > 0") == "0";
    })) << recognition_log();
    EXPECT_EQ(sql("SELECT count(DISTINCT clusterid) FROM faces"), "1");

    token = service->pause();
    {
        dba::unique_transaction t(db());
        Data::Lib::Faces w(db());
        w.dirty_sem.set(3);
        w.updateWhere(w.faceid == FaceId(21));
        t.commit();
    }
    service->stop();
    service->stop();
    EXPECT_EQ(sql("SELECT dirty_sem FROM faces WHERE faceid = 21"), "3") << "stopped while paused";
}

} // namespace face_recognition_test_cases
