// The cluster, face and person updates driven phase by phase on the test's thread (no recognition
// thread), over libraries of labelled faces; the comparison hook records which faces are compared with
// what, in order.

#include "FaceRecognitionTestSupport.hpp"

#include "Data/Lib_Persons.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace face_recognition_work_cases {

using namespace face_recognition_test;

// A recognition state without its thread, with the comparisons it makes.
struct direct_state {
    // Filled on the job's worker through the hook and not guarded by a lock, so the tests read or
    // clear it only between runs.
    std::vector<std::string> compares;
    // Runs on the job's worker before each comparison, after it is recorded.
    std::function<void(std::int64_t, std::int64_t)> on_compare;
    // Declared after `compares` and `on_compare`, so this handle is released before the two
    // members its hook writes to and calls.
    boost::shared_ptr<internal> m;
    internal::worker_state w;

    explicit direct_state(dba::db_sqlite const& db) {
        Logic::FaceRecognition::settings s;
        // The hook captures `this`: a copy of a direct_state would share `m` and keep recording
        // into the original, so each case builds one in place and leaves it there. It goes into
        // the settings before `m` is made from them.
        s.compare_hook = [this](std::int64_t face, std::int64_t with) {
            compares.push_back(std::to_string(face) + "-" + std::to_string(with));
            if (on_compare) on_compare(face, with);
        };
        m = boost::make_shared<internal>(db, s);
    }
    void load_unidentified() { run_load<internal::load_unidentified_work>(*m, w); }
    void load_people() { run_load<internal::load_people_work>(*m, w); }
    // Joins the pairs in the order they were made, as "21-11 22-12"; a run without comparisons
    // gives the empty string, which the cases use to state that nothing was compared.
    std::string compared() const {
        std::string out;
        for (std::string const& c : compares)
            out += (out.empty() ? "" : " ") + c;
        return out;
    }
};

// The faces of the photo with their clusters: an existing cluster by its id, a new one as n1, n2, ...
// in face order.
std::string clusters_of(library_rows const& rows, long long image, std::set<std::string> const& existing) {
    // The order by faceid is what makes the n1, n2 names repeatable: the lowest face in a new
    // cluster fixes its number, whatever id the database gave that cluster.
    std::string const all = rows.sql(
        "SELECT faceid, clusterid FROM faces WHERE imageid = " + std::to_string(image) + " ORDER BY faceid");
    std::istringstream in(all);
    std::map<std::string, std::string> names;
    std::string out, pair;
    while (in >> pair) {
        // Each word is "faceid,clusterid", split at the comma; a face without a cluster comes as
        // "-" and is passed through unnamed, so a missing cluster can't be mistaken for a new one.
        std::string const face = pair.substr(0, pair.find(',')), cluster = pair.substr(pair.find(',') + 1);
        std::string name = cluster;
        if (cluster != "-" && !existing.count(cluster)) {
            auto const it = names.find(cluster);
            // The right side of the assignment is evaluated before `names[cluster]` inserts its
            // entry, so the first new cluster sees size 0 and becomes n1. Faces sharing a new
            // cluster get the same name.
            name = it != names.end() ? it->second : (names[cluster] = "n" + std::to_string(names.size() + 1));
        }
        out += (out.empty() ? "" : " ") + face + "=" + name;
    }
    return out;
}

using FaceRecognitionWork = RecognitionTest;

// Each case fills its own library, runs one update_clusters_work for one photo (construct, run,
// finish), then checks the comparisons made, the clusters the photo's faces ended in and the
// stored face counts.
TEST_F(FaceRecognitionWork, ClustersUpdate) {
    // Photo 2 between photo 1, whose N faces of label 1 each hold a cluster of their own, and photo 3,
    // whose face of label 0 holds cluster 7.
    auto const far_walk = [](int n) {
        return [n](library_rows const& r) {
            r.photo(1, true, "20200101T000000");
            r.photo(2, true, "20200102T000000");
            r.photo(3, true, "20200103T000000");
            // The recursive query makes clusters 1000 to 999 + n, so n = 999 ends at 1998. The
            // second statement turns every row of face_clusters into a face of photo 1 whose
            // faceid equals its clusterid, which is why the expected pairs run 21-1000, 21-1001
            // and so on.
            lib_test::exec(r.db,
                           "WITH RECURSIVE k(n) AS (SELECT 1000 UNION ALL SELECT n + 1 FROM k WHERE n < " +
                               std::to_string(999 + n) +
                               ") INSERT INTO face_clusters(clusterid, face_count) SELECT n, 0 FROM k;"
                               "INSERT INTO faces(faceid, imageid, dirty_sem, serial_number, clusterid) "
                               "SELECT clusterid, 1, 0, 0, clusterid FROM face_clusters");
            r.templates_for_photo(1, 1);
            // Added only after the bulk insert: that insert copies all clusters present, so
            // cluster 7 would otherwise get a face on photo 1 as well.
            r.cluster(7);
            r.face(31, 3, 0, "NULL", "0", "7");
            r.face(21, 2, 0, "NULL", "0");
        };
    };
    // The earlier photo's faces come first, in id order; `later` adds the face of photo 3. For n =
    // 2 and `later` set this gives "21-1000 21-1001 21-31".
    auto const far_compares = [](int n, bool later) {
        std::string out;
        for (int k = 0; k < n; ++k)
            out += (out.empty() ? "21-" : " 21-") + std::to_string(1000 + k);
        return later ? out + " 21-31" : out;
    };
    // `existing` holds the cluster ids that `clusters` shows as numbers; a cluster missing from it
    // appears as n1, n2, so an id left out by mistake makes the case fail.
    struct {
        char const* what;
        std::function<void(library_rows const&)> rows;
        long long image;
        std::set<std::string> existing;
        std::string compares;
        std::string clusters;
    } const cases[] = {
        {"the only photo in memory",
         [](library_rows const& r) {
             // With no neighbour photo there is nothing to compare. The two faces have the same
             // label yet end in separate clusters, since faces of one photo aren't matched with
             // each other.
             r.photo(1);
             r.face(11, 1, 0, "NULL", "0");
             r.face(12, 1, 0, "NULL", "0");
         },
         1,
         {},
         "",
         "11=n1 12=n2"},
        {"two faces matching one neighbour cluster, loaded for the run",
         [](library_rows const& r) {
             r.photo(1, true, "20200101T000000");
             r.photo(2, true, "20200102T000000");
             r.cluster(100);
             // Cluster 100 can go to one face of photo 2 only. Face 21 is compared first and takes
             // it; face 22, though of the same label, is then not compared with 11 and gets a new
             // cluster.
             r.face(11, 1, 0, "NULL", "0", "100");
             r.face(21, 2, 0);
             r.face(22, 2, 0);
         },
         2,
         {"100"},
         "21-11",
         "21=100 22=n1"},
        {"a neighbour whose cluster the photo holds",
         [](library_rows const& r) {
             r.photo(1, true, "20200101T000000");
             r.photo(2, true, "20200102T000000");
             r.cluster(100);
             r.cluster(200);
             r.face(11, 1, 0, "NULL", "0", "100");
             r.face(12, 1, 1, "NULL", "0", "200");
             // Face 21 already holds cluster 100, so face 11 is no candidate for face 22. Only
             // 22-12 is compared, and the shared label 1 brings face 22 into cluster 200.
             r.face(21, 2, 0, "NULL", "0", "100");
             r.face(22, 2, 1, "NULL", "0");
         },
         2,
         {"100", "200"},
         "22-12",
         "21=100 22=200"},
        {"the walk alternates earlier and later photos by date",
         [](library_rows const& r) {
             // By date the photos run 5, 1, 3, 4, 2. From photo 3 the walk takes the nearest
             // earlier one (1), the nearest later one (4), then 5 and 2. The ids deliberately
             // disagree with the dates, so a walk by id would give another order.
             r.photo(3, true, "20200110T000000");
             r.photo(5, true, "20200108T000000");
             r.photo(1, true, "20200109T000000");
             r.photo(4, true, "20200111T000000");
             r.photo(2, true, "20200112T000000");
             for (long long image : {5, 1, 4, 2}) {
                 r.cluster(image * 100);
                 r.face(image * 10 + 1, image, 1, "NULL", "0", std::to_string(image * 100));
             }
             // Label 0 matches none of the label 1 neighbours, so no early match cuts the walk
             // short and all four are visited.
             r.face(31, 3, 0, "NULL", "0");
         },
         3,
         {"100", "200", "400", "500"},
         "31-11 31-41 31-51 31-21",
         "31=n1"},
        {"999 offers: the later neighbour is still visited",
         far_walk(999),
         2,
         {"7"},
         far_compares(999, true),
         "21=7"},
        {"1000 offers end the walk before the later neighbour",
         far_walk(1000),
         2,
         {"7"},
         far_compares(1000, false),
         "21=n1"},
    };
    for (auto const& c : cases) {
        lib_test::library lib;
        library_rows const r{lib.db};
        c.rows(r);
        direct_state d(lib.db);
        // The unidentified faces are loaded into the state before the work is constructed on it.
        d.load_unidentified();
        boost::shared_ptr<internal::update_clusters_work> work;
        {
            // The work is constructed inside an upgrade transaction whose scope closes before the
            // job runs, so this transaction isn't held during the comparisons.
            dba::upgrade_transaction t(lib.db);
            work.reset(new internal::update_clusters_work(*d.m, d.w, t, ImageId(c.image)));
        }
        // An ASSERT, since running and finishing a work that has nothing to do would make the
        // checks below meaningless.
        ASSERT_TRUE(work->has_work()) << c.what;
        d.w.job.run_ptr(work);
        dba::db_sqlite db = lib.db;
        work->finish(db, ImageId(c.image));
        EXPECT_EQ(d.compared(), c.compares) << c.what;
        EXPECT_EQ(clusters_of(r, c.image, c.existing), c.clusters) << c.what;
        // Counts the clusters whose stored face_count differs from their real number of faces,
        // over the whole library and not just this photo, so a count left stale on a neighbour's
        // cluster shows up too.
        EXPECT_EQ(
            r.sql("SELECT count(*) FROM face_clusters c WHERE face_count <> (SELECT count(*) FROM faces f "
                  "WHERE f.clusterid = c.clusterid)"),
            "0")
            << c.what;
    }
}

// Each case sets suggestions up by hand, runs one update_faces_work and checks what became of
// them. A face's best suggestion (suspectid, suspect_conf) is stored apart from its rows in
// face_suspects, so both are checked.
TEST_F(FaceRecognitionWork, FacesUpdate) {
    // Person 7 (up to date) has a face of label 0, person 8 (marked) one of label 1.
    auto const persons = [](library_rows const& r, unsigned dirty_7) {
        // Person 8 is marked in all cases, so no face is compared with it. `dirty_7` decides
        // whether person 7 can be compared: 0 makes it the one candidate, 1 leaves none.
        r.photo(7);
        r.person(7, dirty_7);
        r.person(8, 1);
        r.face(71, 7, 0, "7", "0");
        r.face(81, 7, 1, "8", "0");
    };
    auto const suggested = [](library_rows const& r, long long face, long long person, double score) {
        lib_test::exec(r.db, "INSERT INTO face_suspects(faceid, personid, vmk_score) VALUES (" +
                                 std::to_string(face) + ", " + std::to_string(person) + ", " +
                                 std::to_string(score) + ")");
    };
    // Sets only the copy of the best suggestion on the face; a case that wants a consistent start
    // calls `suggested` for the same pair as well.
    auto const best = [](library_rows const& r, long long face, long long person, double score) {
        lib_test::exec(r.db, "UPDATE faces SET suspectid = " + std::to_string(person) + ", suspect_conf = " +
                                 std::to_string(score) + " WHERE faceid = " + std::to_string(face));
    };
    struct {
        char const* what;
        std::function<void(library_rows const&)> rows;
        // Runs on the worker at the first comparison.
        std::function<void(library_rows const&)> meanwhile;
        std::string compares;
        // faceid, dirty_sem, suspectid, rounded suspect_conf of the unidentified faces
        std::string faces;
        // faceid, personid, rounded vmk_score
        std::string suspects;
        // Number of log lines saying that a suggestion was refused because its person was marked
        // in the meantime.
        std::size_t refused_lines;
    } const cases[] = {
        {"without an up-to-date person the faces are settled at once",
         [&](library_rows const& r) {
             // Both persons are marked, so compare_persons stays empty. The marks of 11 and 12
             // still drop to 0, and the old suggestion of face 11 survives with its score of 5.0.
             persons(r, 1);
             r.photo(1);
             r.face(11, 1, 0);
             r.face(12, 1, 3, "NULL", "2");
             suggested(r, 11, 7, 5.0);
             best(r, 11, 7, 5.0);
         },
         nullptr, "", "11,0,7,5.0 12,0,-,-", "11,7,5.0", 0},
        {"a face marked again during the run keeps its suggestions and its mark",
         [&](library_rows const& r) {
             persons(r, 0);
             r.photo(1);
             r.face(11, 1, 0);
             r.face(12, 1, 0);
             for (long long f : {11, 12}) {
                 suggested(r, f, 7, 0.5);
                 best(r, f, 7, 0.5);
             }
         },
         [](library_rows const& r) {
             // Face 11 now carries another mark than the one read before the run, so finish leaves
             // its row and its mark of 2 alone. Face 12 is settled normally and its score goes
             // from 0.5 to 6.1.
             lib_test::exec(r.db, "UPDATE faces SET dirty_sem = 2 WHERE faceid = 11");
         },
         "11-7 12-7", "11,2,7,0.5 12,0,7,6.1", "11,7,0.5 12,7,6.1", 0},
        {"a face that scores against no person: its best suggestion is recomputed or cleared",
         [&](library_rows const& r) {
             persons(r, 0);
             r.photo(1);
             // Label 2 doesn't match person 7, so both faces lose their row for 7. Face 13 has
             // none left and its best is cleared; face 14 still has the row for person 8, which
             // wasn't compared, and takes 8 with 1.5 as its best.
             r.face(13, 1, 2);
             r.face(14, 1, 2);
             suggested(r, 13, 7, 2.0);
             best(r, 13, 7, 2.0);
             suggested(r, 14, 7, 2.0);
             suggested(r, 14, 8, 1.5);
             best(r, 14, 7, 2.0);
         },
         nullptr, "13-7 14-7", "13,0,-,- 14,0,8,1.5", "14,8,1.5", 0},
        {"a person marked during the run keeps its row and the new one is refused",
         [&](library_rows const& r) {
             persons(r, 0);
             r.photo(1);
             r.face(11, 1, 0);
             suggested(r, 11, 7, 0.5);
         },
         [](library_rows const& r) {
             // The new score for person 7 is refused and the old 0.5 stays. The face itself is
             // still settled to 0, and its best stays empty as it was at the start.
             lib_test::exec(r.db, "UPDATE persons SET dirty_sem = 1 WHERE personid = 7");
         },
         "11-7", "11,0,-,-", "11,7,0.5", 1},
    };
    for (auto const& c : cases) {
        // The refusals are counted from the log, so lines of an earlier case must not remain in
        // it.
        log_.sink->clear();
        lib_test::library lib;
        library_rows const r{lib.db};
        c.rows(r);
        direct_state d(lib.db);
        bool done = false;
        if (c.meanwhile) {
            d.on_compare = [&](std::int64_t, std::int64_t) {
                // Only the first comparison triggers the change, which places it after the marks
                // were read and before finish.
                if (!std::exchange(done, true)) c.meanwhile(r);
            };
        }
        d.load_people();
        d.load_unidentified();
        // The marks as they stand before the run; finish receives the same map, which lets it tell
        // a face marked again from one it may settle. Identified faces, and faces whose dirty_sem
        // is 0 or NULL, are left out.
        std::map<FaceId, unsigned> dirty;
        {
            dba::shared_transaction t(lib.db);
            Data::Lib::Faces f(lib.db);
            dirty = dba::query_map(f.faceid, f.dirty_sem,
                                   f.personid.isNull() && f.dirty_sem > dba::sql_number(0));
        }
        boost::shared_ptr<internal::update_faces_work> work;
        {
            dba::upgrade_transaction t(lib.db);
            work.reset(new internal::update_faces_work(*d.m, d.w, t, dirty));
        }
        // Without a person to compare, construction alone must already have left the expected
        // rows; run and finish are skipped.
        if (!work->compare_persons.empty()) {
            d.w.job.run_ptr(work);
            dba::db_sqlite db = lib.db;
            work->finish(db, dirty);
        }
        EXPECT_EQ(d.compared(), c.compares) << c.what;
        EXPECT_EQ(
            r.sql("SELECT faceid, dirty_sem, suspectid, round(suspect_conf, 1) FROM faces WHERE personid IS "
                  "NULL ORDER BY faceid"),
            c.faces)
            << c.what;
        EXPECT_EQ(
            r.sql(
                "SELECT faceid, personid, round(vmk_score, 1) FROM face_suspects ORDER BY faceid, personid"),
            c.suspects)
            << c.what;
        EXPECT_EQ(count("(person probably queued to re-compute)"), c.refused_lines) << c.what;
        if (c.refused_lines) {
            EXPECT_EQ(count("failed to insert suspect "), 1u) << c.what << "\n" << recognition_log();
        }
    }
}

// Here the marked persons are compared with the loaded unidentified faces, the reverse of
// FacesUpdate. A case with `again` runs two updates on the same state and checks the second.
TEST_F(FaceRecognitionWork, PersonsUpdate) {
    struct {
        char const* what;
        std::function<void(library_rows const&)> rows;
        // A first update settles the persons; `again` marks them again before the one checked.
        std::function<void(library_rows const&)> again;
        // Runs between the run and the finish of the update checked.
        std::function<void(library_rows const&)> before_finish;
        // Passed to finish of the checked update only; the settling update runs without a limit.
        std::optional<ImageId> limit;
        // What finish returns: false when no person had changed, true in the cases where persons
        // were compared.
        bool result;
        std::string compares;
        // personid, dirty_sem, thumbid, thumb_auto, serial_number
        std::string persons;
        // faceid, dirty_sem, suspectid of the unidentified faces
        std::string faces;
        std::string suspects;
    } const cases[] = {
        {"no changed person: only the persons not marked meanwhile are settled",
         [](library_rows const& r) {
             r.photo(1);
             r.photo(9);
             r.person(7, 1);
             r.person(8, 1);
             r.face(71, 9, 0, "7", "1");
             r.face(81, 9, 1, "8", "1");
             r.face(11, 1, 0, "NULL", "0");
         },
         [](library_rows const& r) {
             // The first update left 7 as the best of face 11, while its only row now names 8. The
             // checked update must leave this mismatch alone, since expecting 7 in one table and 8
             // in the other shows that no suggestion was recomputed.
             lib_test::exec(r.db, "UPDATE persons SET dirty_sem = 1; DELETE FROM face_suspects;"
                                  "INSERT INTO face_suspects VALUES (11, 8, 0.5)");
         },
         [](library_rows const& r) {
             // Person 8 goes from mark 1 to 2 after the run, so finish settles person 7 to 0 and
             // leaves 8 at 2.
             lib_test::exec(r.db, "UPDATE persons SET dirty_sem = 2 WHERE personid = 8");
         },
         std::nullopt, false, "", "7,0,71,1,1 8,2,81,1,1", "11,0,7", "11,8"},
        {"a thumbnail the user chose is kept",
         [](library_rows const& r) {
             r.photo(1);
             r.photo(9);
             r.person(7, 1, false);
             r.person(8, 1);
             r.face(71, 9, 0, "7", "1");
             r.face(72, 9, 3, "7", "1");
             r.face(81, 9, 1, "8", "1");
             r.face(11, 1, 1, "NULL", "0");
             // With thumb_auto off, person 7 keeps face 72 although 71 comes first, and its
             // serial_number stays 0. Person 8 gets thumbnail 81 and serial_number 1.
             lib_test::exec(r.db, "UPDATE persons SET thumbid = 72 WHERE personid = 7");
         },
         nullptr, nullptr, std::nullopt, true, "11-7 11-8", "7,0,72,0,0 8,0,81,1,1", "11,0,8", "11,8"},
        {"three changed persons: forward, backward, forward; the faces at or below the limit are marked",
         [](library_rows const& r) {
             r.photo(1);
             r.photo(2);
             r.photo(9);
             r.person(7, 1);
             r.person(8, 1);
             r.person(9, 1);
             r.face(71, 9, 0, "7", "1");
             r.face(81, 9, 1, "8", "1");
             r.face(91, 9, 2, "9", "1");
             // The faces are walked by photo, then by face: 11, 15, 12, 13 for person 7, the
             // reverse for 8, and forward again for 9. With limit 1 the faces 11 and 15 of photo 1
             // end with mark 1, while 12 and 13 of photo 2 end with 0.
             r.face(11, 1, 0, "NULL", "0");
             // Its label belongs to none of the persons. It ends with a row for person 9 but no
             // best suggestion, so a row in face_suspects doesn't by itself set suspectid.
             r.face(15, 1, 5, "NULL", "0");
             // Has no template, so it is never compared, and its NULL mark stays NULL even though
             // its photo is within the limit.
             r.face(14, 1, no_template, "NULL", "NULL");
             r.face(12, 2, 1, "NULL", "0");
             r.face(13, 2, 2, "NULL", "0");
         },
         nullptr, nullptr, ImageId(1), true, "11-7 15-7 12-7 13-7 13-8 12-8 15-8 11-8 11-9 15-9 12-9 13-9",
         "7,0,71,1,1 8,0,81,1,1 9,0,91,1,1", "11,1,7 12,0,8 13,0,9 14,-,- 15,1,-", "11,7 12,8 13,9 15,9"},
    };
    for (auto const& c : cases) {
        lib_test::library lib;
        library_rows const r{lib.db};
        c.rows(r);
        direct_state d(lib.db);
        d.load_unidentified();
        // Runs one whole update from freshly read marks. Only the checked one applies
        // `before_finish` and the limit, so the settling update can't be disturbed by them.
        auto const update = [&](bool checked) {
            std::map<PersonId, unsigned> dirty;
            {
                dba::shared_transaction t(lib.db);
                Data::Lib::Persons p(lib.db);
                dirty = dba::query_map(p.personid, p.dirty_sem, p.dirty_sem > dba::sql_number(0));
            }
            boost::shared_ptr<internal::update_persons_work> work;
            {
                dba::upgrade_transaction t(lib.db);
                work.reset(new internal::update_persons_work(*d.m, d.w, t, dirty));
            }
            d.w.job.run_ptr(work);
            if (checked && c.before_finish) c.before_finish(r);
            return work->finish(lib.db, checked ? c.limit : std::nullopt);
        };
        if (c.again) {
            update(false);
            c.again(r);
            // Drops the comparisons of the settling update, so that `compares` describes the
            // checked one alone.
            d.compares.clear();
        }
        // This call performs the checked update, so it has to stay ahead of the expectations
        // below, which read its results.
        EXPECT_EQ(update(true), c.result) << c.what;
        EXPECT_EQ(d.compared(), c.compares) << c.what;
        EXPECT_EQ(
            r.sql("SELECT personid, dirty_sem, thumbid, thumb_auto, serial_number FROM persons ORDER BY "
                  "personid"),
            c.persons)
            << c.what;
        EXPECT_EQ(
            r.sql("SELECT faceid, dirty_sem, suspectid FROM faces WHERE personid IS NULL ORDER BY faceid"),
            c.faces)
            << c.what;
        EXPECT_EQ(r.sql("SELECT faceid, personid FROM face_suspects ORDER BY faceid, personid"), c.suspects)
            << c.what;
    }
}

} // namespace face_recognition_work_cases
