// The recognition thread's passes on libraries of labelled faces: what each kind of library leads to
// once the thread is idle, a failed pass, failed jobs, an independent recomputation of the suggestions
// and clusters from the closed library, and changes made from several threads while it works.

#include "FaceRecognitionTestSupport.hpp"

#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesEvents.hpp"
#include "Data/UndoState.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "dba/transaction.hpp"

#include <gtest/gtest.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace face_recognition_pass_cases {

using namespace face_recognition_test;

// Tests here follow one pattern: write rows, create the service, wait until a set of SQL counts
// reads 0, stop the service, then look at the log and the rows. This fixture adds a record of the
// pairs passed to the compare hook. The hook runs on the service's side while the test body reads,
// so both sides take `compares_mutex_`.
class FaceRecognitionPasses : public RecognitionTest {
  public:
    // The thread's comparisons, recorded as "face-with".
    std::string compared() {
        std::lock_guard<std::mutex> lock(compares_mutex_);
        std::string out;
        for (std::string const& c : compares_)
            out += (out.empty() ? "" : " ") + c;
        return out;
    }
    // Built on `watched()`, so the sleep hook that `wait_idle` depends on and the 10 ms restart
    // delay stay in place. The hook keeps `this`, so a service made with these settings must be
    // gone before the fixture is.
    Logic::FaceRecognition::settings recorded() {
        Logic::FaceRecognition::settings s = watched();
        s.compare_hook = [this](std::int64_t face, std::int64_t with) {
            std::lock_guard<std::mutex> lock(compares_mutex_);
            compares_.push_back(std::to_string(face) + "-" + std::to_string(with));
        };
        return s;
    }
    // Whether the lines holding the parts come in this order (other lines between them).
    bool in_order(std::vector<std::string> const& parts) const {
        // One pass over the log with a single cursor: a line can satisfy at most one part, and a
        // part is looked for only once the parts before it were found. With parts A, B and lines
        // "B", "A", "B" the first line is passed over and the other two match. An empty list is in
        // order.
        std::size_t next = 0;
        for (std::string const& line : log_.sink->lines())
            if (next < parts.size() && line.find(parts[next]) != std::string::npos) ++next;
        return next == parts.size();
    }

    std::mutex compares_mutex_;
    std::vector<std::string> compares_;
};

// Despite the name it counts the faces still to be settled, so 0 means done. A face with a NULL
// `dirty_sem`, which the tests give to faces without a template, fails both conditions in SQL and
// cannot keep the count above 0. Faces of photos that are not present are left out too.
std::string const settled_faces =
    "SELECT count(*) FROM faces f JOIN images i USING (imageid) WHERE i.present AND "
    "f.personid IS NULL AND (f.dirty_sem > 0 OR (f.dirty_sem IS NOT NULL AND "
    "f.clusterid IS NULL))";
// Also a count of what is left: a person still marked adds one, and 0 means that no persons update
// is due.
std::string const settled_persons = "SELECT count(*) FROM persons WHERE dirty_sem > 0";

TEST_F(FaceRecognitionPasses, LibrariesGoIdle) {
    // Each case is a small library with its own end condition; adding one needs only a new entry,
    // since the loop below does the setup, the wait and the stop.
    struct scenario {
        char const* what;
        std::function<void(library_rows const&)> rows;
        // Becomes `max_unknown_faces`; `std::nullopt` leaves that setting without a value.
        std::optional<std::uint32_t> limit;
        // Counts that are all 0 once the thread has nothing left to do.
        std::vector<std::string> idle;
        // Runs after the service has stopped, so the log, the recorded pairs and the rows no
        // longer change under it. An ASSERT in it leaves only the check itself, not the loop over
        // the cases.
        std::function<void(FaceRecognitionPasses&, library_rows const&)> check;
    };
    scenario const cases[] = {
        {"no people, new faces: loads, settled without comparison, one photo clustered per pass",
         [](library_rows const& r) {
             // Faces 11, 21 and 31 share label 0, and face 32 on the third photo has label 1.
             // Labels 0 and 1 score -3 with each other, below the clustering threshold of 3, so
             // the four faces must end in two clusters.
             for (long long image : {1, 2, 3}) {
                 r.photo(image);
                 r.face(image * 10 + 1, image, 0);
             }
             r.face(32, 3, 1);
         },
         std::nullopt,
         {settled_faces},
         [](FaceRecognitionPasses& t, library_rows const& r) {
             EXPECT_TRUE(t.in_order({"FaceRecognition: loading unidentified faces",
                                     "FaceRecognition: loading persons", "no faces to update",
                                     "FaceRecognition: clustering "}))
                 << t.recognition_log();
             EXPECT_EQ(t.count("FaceRecognition: loading persons"), 1u);
             EXPECT_EQ(t.count("FaceRecognition: clustering done"), 3u) << "one photo per pass";
             std::vector<std::string> const counter = t.lines("SetCounter: RecognitionActive(");
             // Needed before `back()`, which is undefined on an empty vector. The last counter
             // line is the one that matters: it must show the counter back at 0.
             ASSERT_FALSE(counter.empty());
             EXPECT_NE(counter.back().find("RecognitionActive(0)"), std::string::npos) << counter.back();
             EXPECT_EQ(r.sql("SELECT count(DISTINCT clusterid) FROM faces"), "2");
         }},
        {"eleven marked persons: ten, then one",
         [](library_rows const& r) {
             r.photo(1);
             r.photo(50);
             // The only face without a person. It is already unmarked (`dirty_sem` 0), so the
             // comparisons expected below come from the marked persons, and both lines speak of 1
             // face.
             r.face(5001, 1, 4, "NULL", "0");
             for (long long p = 1; p <= 11; ++p) {
                 r.person(p, 1);
                 r.face(1000 + p, 50, static_cast<int>(p % 3), std::to_string(p), "1");
             }
         },
         std::nullopt,
         {settled_faces, settled_persons},
         [](FaceRecognitionPasses& t, library_rows const& r) {
             // The space after the number ends it, so that "person 10 " cannot match a longer id.
             // Persons are taken in batches of ten: 11 marked persons give one batch of 10 and one
             // of 1, hence exactly two comparing lines.
             EXPECT_TRUE(t.in_order({"clustering person 10 ", "comparing 1 faces to 10 persons",
                                     "clustering person 11 ", "comparing 1 faces to 1 persons"}))
                 << t.recognition_log();
             EXPECT_EQ(t.count("FaceRecognition: comparing "), 2u);
         }},
        {"marked persons and new faces at once: the faces settled without comparison are scored by the "
         "persons",
         [](library_rows const& r) {
             r.photo(1);
             r.photo(9);
             r.person(7, 1);
             // Person 7 is known by a label 0 face. Face 11 has the same label and scores 10,
             // while face 12 has label 1 and scores -3, so only face 11 may end with person 7 as
             // its suggestion.
             r.face(71, 9, 0, "7", "1");
             r.face(11, 1, 0);
             r.face(12, 1, 1);
         },
         std::nullopt,
         {settled_faces, settled_persons},
         [](FaceRecognitionPasses& t, library_rows const& r) {
             EXPECT_TRUE(
                 t.in_order({"no faces to update", "FaceRecognition: comparing 2 faces to 1 persons"}))
                 << t.recognition_log();
             EXPECT_EQ(r.sql("SELECT faceid, suspectid FROM faces WHERE personid IS NULL ORDER BY faceid"),
                       "11,7 12,-");
         }},
        {"beyond the limit: older photos are neither loaded nor compared, and are marked again",
         [](library_rows const& r) {
             for (long long image : {1, 2, 3, 9})
                 r.photo(image);
             r.person(7, 1);
             r.face(71, 9, 0, "7", "1");
             // Of the faces without a person, 31 and 21 lie on the newest photos and fill the
             // limit of 2. That puts the cutoff at image id 1 and leaves faces 11 and 12 beyond
             // it. Face 71 has a person and does not count.
             r.face(11, 1, 0, "NULL", "0");
             r.face(12, 1, no_template, "NULL", "NULL");
             r.face(21, 2, 0, "NULL", "0");
             r.face(31, 3, 0, "NULL", "0");
         },
         2u,
         {settled_persons,
          "SELECT count(*) FROM faces WHERE imageid > 1 AND personid IS NULL AND (dirty_sem <> 0 OR "
          "clusterid IS NULL)"},
         [](FaceRecognitionPasses& t, library_rows const& r) {
             EXPECT_GT(t.count("limiting to unidentified faces with image id > 1"), 0u);
             EXPECT_EQ(t.compared().find("11-"), std::string::npos) << t.compared();
             // Face 11 goes from 0 to 1 and stays there without a cluster, so `settled_faces`
             // would never reach 0 here; this is why the case waits on a query of its own for
             // images above 1. Face 12 keeps its NULL, and faces 21 and 31 are settled, clustered
             // and matched to person 7.
             EXPECT_EQ(r.sql("SELECT faceid, dirty_sem, clusterid IS NULL, suspectid FROM faces WHERE "
                             "personid IS NULL "
                             "ORDER BY faceid"),
                       "11,1,1,- 12,-,1,- 21,0,0,7 31,0,0,7");
         }},
        {"a marked person without a usable face: its suggestions go, without comparison",
         [](library_rows const& r) {
             r.photo(1);
             r.person(7, 1);
             r.face(71, 1, no_template, "7", "NULL");
             r.face(11, 1, 0, "NULL", "0");
             // A suggestion is held in two places, the `face_suspects` row and the columns
             // `suspectid` and `suspect_conf` of the face. Both are planted here, so that the
             // check can tell whether both are removed.
             lib_test::exec(r.db, "INSERT INTO face_suspects VALUES (11, 7, 4.0);"
                                  "UPDATE faces SET suspectid = 7, suspect_conf = 4.0 WHERE faceid = 11");
         },
         std::nullopt,
         {settled_faces, settled_persons},
         [](FaceRecognitionPasses& t, library_rows const& r) {
             EXPECT_EQ(r.sql("SELECT count(*) FROM face_suspects"), "0");
             EXPECT_EQ(r.sql("SELECT suspectid FROM faces WHERE faceid = 11"), "-");
             EXPECT_EQ(t.count("clustering person"), 0u);
             // Face 11 is the only face with a template, so its own clustering has no partner to
             // compare it with either, and the record must be empty.
             EXPECT_EQ(t.compared(), "");
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The checks count log lines exactly, so the lines of the case before must not be carried
        // over.
        log_.sink->clear();
        lib_test::library lib;
        library_rows const r{lib.db};
        {
            std::lock_guard<std::mutex> lock(compares_mutex_);
            compares_.clear();
        }
        // All rows are written before the service exists. Its first load then sees the whole
        // library, which the exact counts of passes and comparisons rely on.
        c.rows(r);
        Logic::FaceRecognition::settings s = recorded();
        s.max_unknown_faces = c.limit;
        // Declared after `lib` and `s`, so when an ASSERT leaves the test early the service is
        // destroyed first, while its library is still open.
        auto service = Logic::FaceRecognition::create(lib.db, s);
        ASSERT_TRUE(watch_.wait_idle([&] {
            for (std::string const& q : c.idle)
                if (r.sql(q) != "0") return false;
            return true;
        })) << recognition_log();
        // Stopping first matters: the counts can reach 0 while the thread is still finishing a
        // pass, and the check needs a log and rows that stand still.
        service->stop();
        c.check(*this, r);
    }
}

// The data events reach their subscribers on the event pool's threads.
void start_events() {
    // The pool belongs to the whole process and more than one test calls this function; the flag
    // keeps it to one start with one thread.
    static std::once_flag once;
    std::call_once(once, [] { comm::global_event_pool().pool().start_threads(1); });
}

// Items wake the sleeping thread, even with no ids; a stop during the sleep ends it.
TEST_F(FaceRecognitionPasses, ItemsWakeTheSleepingThread) {
    start_events();
    photo(1);
    face(11, 1, 0);
    auto service = Logic::FaceRecognition::create(db(), watched());
    ASSERT_TRUE(watch_.wait_idle([&] { return sql(settled_faces) == "0"; })) << recognition_log();
    // Read before the event is posted. `wait_sleep_after` waits for a count greater than this one,
    // so a sleep that comes between the commit and the wait is not missed.
    unsigned const sleeps = watch_.count();
    {
        dba::unique_transaction t(db());
        // The empty id list gives the thread no face to work on, so the item itself must do the
        // waking; the log then reports 0 faces deleted.
        Data::Lib::post_after_commit(db(), Data::Lib::FacesDeleted(db(), {}));
        t.commit();
    }
    ASSERT_TRUE(watch_.wait_sleep_after(sleeps)) << recognition_log();
    EXPECT_GT(count("FaceRecognition: 0 faces deleted"), 0u) << recognition_log();
    service->stop();
    EXPECT_EQ(count("FaceRecognition: thread interrupted"), 1u);
    // The interruption must be logged between the start and the end of `stop()`, which shows that
    // `stop()` returns only after the thread has ended.
    EXPECT_TRUE(in_order({"FaceRecognition: queue empty (sleeping)", "FaceRecognition::stop() start",
                          "FaceRecognition: thread interrupted", "FaceRecognition::stop() done"}));
}

// A database error fails the pass: its WARNING, the restart delay, the restart WARNING, and the same
// pass again, which succeeds once the error is gone.
TEST_F(FaceRecognitionPasses, FailedPassIsTriedAgain) {
    photo(1);
    // Unmarked but without a cluster, so this face needs only clustering, the step that inserts
    // into `face_clusters` and runs into the trigger below.
    face(11, 1, 0, "NULL", "0");
    lib_test::exec(db(), "CREATE TRIGGER refuse_clusters BEFORE INSERT ON face_clusters BEGIN "
                         "SELECT RAISE(ABORT, 'clusters refused by the test'); END");
    std::atomic<int> failures{0};
    // On the recognition thread, after its pass has let go of its transactions and before the delay.
    hooked_log hook([&](std::string const& line) {
        if (line.find("FaceRecognition: exception") == std::string::npos) return;
        // Only the first failure drops the trigger; a second DROP would itself fail, as the
        // trigger is gone by then. Because the hook runs before the line's writer goes on, the
        // trigger is removed before the pass is tried again.
        if (++failures == 1) lib_test::exec(db(), "DROP TRIGGER refuse_clusters");
    });
    auto service = Logic::FaceRecognition::create(db(), watched());
    ASSERT_TRUE(watch_.wait_idle([&] { return sql(settled_faces) == "0"; })) << recognition_log();
    service->stop();
    EXPECT_EQ(failures, 1);
    std::vector<std::string> warnings;
    for (std::string const& line : lines("WARNING"))
        if (line.find("FaceRecognition") != std::string::npos) warnings.push_back(line);
    // Exactly two: the exception and the restart. A third would mean that the second try failed as
    // well.
    ASSERT_EQ(warnings.size(), 2u) << recognition_log();
    EXPECT_NE(warnings[0].find("clusters refused by the test"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("FaceRecognition: restart"), std::string::npos) << warnings[1];
    EXPECT_EQ(count("FaceRecognition: clustering done"), 2u) << "the same pass twice";
}

// The rows a pass could write.
std::string dump(library_rows const& r) {
    // Compares two moments of the same library, so raw cluster ids and unrounded scores can be
    // used. Each query has an ORDER BY, since without it equal tables could give different texts.
    return r.sql("SELECT faceid, dirty_sem, clusterid, suspectid, suspect_conf FROM faces ORDER BY faceid") +
           "\n" + r.sql("SELECT * FROM face_suspects ORDER BY faceid, personid") + "\n" +
           r.sql("SELECT clusterid, face_count FROM face_clusters ORDER BY clusterid") + "\n" +
           r.sql("SELECT personid, dirty_sem, thumbid, thumb_auto, serial_number FROM persons ORDER BY "
                 "personid");
}

// What the passes leave: suggestions, marks and the grouping of faces into clusters (not their ids).
std::string outcome(library_rows const& r) {
    // Compares two separate libraries, where the same grouping may carry other cluster ids.
    // Clusters are therefore written as joined face ids, ordered by their smallest one: faces 11
    // and 21 in one cluster read "11+21" whatever its id. Scores are rounded to four decimals so
    // that tiny differences do not count.
    return r.sql("SELECT faceid, dirty_sem, suspectid, round(suspect_conf, 4) FROM faces ORDER BY faceid") +
           "\n" +
           r.sql(
               "SELECT faceid, personid, round(vmk_score, 4) FROM face_suspects ORDER BY faceid, personid") +
           "\n" +
           r.sql("SELECT group_concat(faceid, '+') FROM (SELECT faceid, clusterid FROM faces WHERE clusterid "
                 "IS NOT "
                 "NULL ORDER BY faceid) GROUP BY clusterid ORDER BY min(faceid)") +
           "\n" + r.sql("SELECT personid, dirty_sem, thumbid, thumb_auto FROM persons ORDER BY personid");
}

// A faces update and a persons update that fail at their fifth comparison write nothing, and the
// passes after them end as a run without the failure does.
TEST_F(FaceRecognitionPasses, FailedJobsLeaveNoHalfResult) {
    // Which side is marked decides which job does the comparing: marked faces with settled persons
    // lead to a faces update, settled faces with marked persons to a persons update.
    struct {
        char const* what;
        unsigned persons_dirty, faces_dirty;
    } const cases[] = {
        {"faces update", 0, 1},
        {"persons update", 1, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string outcomes[2];
        // Round 0 runs undisturbed and gives the outcome to expect; round 1 starts from the same
        // rows and fails once.
        for (int failing = 0; failing < 2; ++failing) {
            log_.sink->clear();
            lib_test::library lib;
            library_rows const r{lib.db};
            for (long long image : {1, 2, 9})
                r.photo(image);
            r.person(7, c.persons_dirty);
            r.person(8, c.persons_dirty);
            r.face(71, 9, 0, "7", std::to_string(c.persons_dirty));
            r.face(81, 9, 1, "8", std::to_string(c.persons_dirty));
            std::string const sem = std::to_string(c.faces_dirty);
            // Four faces without a person against two persons make eight pairs, so a failure at
            // the fifth comes when part of the results is already worked out.
            r.face(11, 1, 0, "NULL", sem);
            r.face(12, 1, 1, "NULL", sem);
            r.face(21, 2, 3, "NULL", sem);
            r.face(22, 2, 4, "NULL", sem);

            std::atomic<unsigned> compares{0};
            // Written by the hooks on the service's threads and read by the test without a lock,
            // which holds only because the reads come after `stop()`.
            std::string before, during;
            Logic::FaceRecognition::settings s = watched();
            s.compare_hook = [&](std::int64_t, std::int64_t with) {
                // Only comparisons with persons count: clustering compares faces with faces.
                if (with != 7 && with != 8) return;
                // The counter moves only in the failing round and equals 5 just once, so the
                // repeated pass gets through. The rows are dumped right before the throw, as the
                // state that the failed job must leave behind.
                if (failing && ++compares == 5 && before.empty()) {
                    before = dump(r);
                    throw std::runtime_error("comparison refused by the test");
                }
            };
            hooked_log hook([&](std::string const& line) {
                // Taken while the exception is being logged, before the pass is repeated; later
                // the rows would already hold the repeated pass's results.
                if (line.find("FaceRecognition: exception") != std::string::npos) during = dump(r);
            });
            auto service = Logic::FaceRecognition::create(lib.db, s);
            ASSERT_TRUE(watch_.wait_idle([&] {
                return r.sql(settled_faces) == "0" && r.sql(settled_persons) == "0";
            })) << recognition_log();
            service->stop();
            if (failing) {
                ASSERT_FALSE(before.empty()) << recognition_log();
                EXPECT_EQ(during, before) << "nothing of the failed pass is written";
                EXPECT_EQ(count("comparison refused by the test"), 2u)
                    << "the worker's and the thread's lines";
            }
            outcomes[failing] = outcome(r);
        }
        EXPECT_EQ(outcomes[1], outcomes[0]);
        // Equal outcomes alone would also hold if neither round had suggested anything. Face 11
        // must be unmarked with person 7 as its suggestion, since both carry label 0.
        EXPECT_NE(outcomes[0].find("11,0,7"), std::string::npos) << outcomes[0];
    }
}

// Random libraries of labelled faces left to go idle; python recomputes from the closed library each
// unidentified face's suggestions and the grouping of faces into clusters.
TEST_F(FaceRecognitionPasses, SuggestionsAgreeWithARecomputation) {
    db_test::temp_dir scratch;
    {
        // The block closes the stream, so the labels are fully on disk before python reads them.
        std::ofstream out(scratch.file("labels.json"));
        out << "{\"labels\": " << labels << ", \"stored\": [";
        // Each pair is written once, with i up to j: 6 labels give 21 entries. `i || j` is false
        // only for the pair 0,0, which leaves out the comma before the first entry.
        for (int i = 0; i < labels; ++i)
            for (int j = i; j < labels; ++j)
                out << (i || j ? "," : "") << '[' << i << ',' << j << ',' << labelled().stored(i, j) << ']';
        out << "]}";
    }
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        log_.sink->clear();
        lib_test::library lib;
        library_rows const r{lib.db};
        std::mt19937 random(seed);
        // Gives 0 to n - 1; n must be positive, because a remainder by 0 is undefined. The
        // standard fixes the sequence of `mt19937` but not the results of its distributions, so
        // the remainder is taken by hand.
        auto const below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        std::vector<long long> faces;
        std::map<int, std::vector<long long>> by_label;
        {
            // One transaction around the whole fill, although `face()` opens another inside it for
            // each template; the service is created only after the commit.
            dba::unique_transaction t(lib.db);
            for (long long image = 1; image <= 50; ++image) {
                char date[64];
                // Days stop at 28 so that the date is valid in every month. Dates are drawn
                // independently of the ids, so the order by date differs from the order by id.
                std::snprintf(date, sizeof date, "2020%02d%02dT%02d0000", below(12) + 1, below(28) + 1,
                              below(24));
                r.photo(image, true, date);
                // Labels 1 to 5, one face of each at most.
                for (int label = 1; label <= 5; ++label) {
                    // Keeps a face in 6 of 10 draws, so 50 photos with 5 labels give about 150
                    // faces. The ids stay unique because the label is below 10: photo 12 with
                    // label 3 gives 123.
                    if (below(10) >= 6) continue;
                    long long const id = image * 10 + label;
                    r.face(id, image, label);
                    faces.push_back(id);
                    by_label[label].push_back(id);
                }
            }
            std::set<long long> named;
            for (long long p = 1; p <= 3; ++p) {
                r.person(p, 1);
                int const wanted = 1 + below(30);
                // Persons 1, 2 and 3 have labels 2, 3 and 4 as their main ones. About 8 of 10
                // picks come from that label and the rest from all faces, so a person can also
                // hold faces that do not resemble each other.
                int const main_label = static_cast<int>(p) + 1;
                for (int k = 0; k < wanted; ++k) {
                    std::vector<long long> const& pool = below(10) < 8 ? by_label[main_label] : faces;
                    long long const id = pool[static_cast<std::size_t>(below(static_cast<int>(pool.size())))];
                    // A face drawn twice is skipped, not drawn again. It keeps its first person,
                    // and a person may end with fewer faces than `wanted`.
                    if (!named.insert(id).second) continue;
                    lib_test::exec(lib.db, "UPDATE faces SET personid = " + std::to_string(p) +
                                               " WHERE faceid = " + std::to_string(id));
                }
            }
            for (int k = 0; k < 12; ++k) {
                long long const id = faces[static_cast<std::size_t>(below(static_cast<int>(faces.size())))];
                // Refusals are written only for faces without a person, the ones whose suggestions
                // are recomputed. A pair drawn twice is left to OR IGNORE, so there are at most 12
                // rows.
                if (named.count(id)) continue;
                lib_test::exec(lib.db, "INSERT OR IGNORE INTO not_persons(faceid, personid) VALUES (" +
                                           std::to_string(id) + ", " + std::to_string(1 + below(3)) + ")");
            }
            t.commit();
        }
        auto service = Logic::FaceRecognition::create(lib.db, watched());
        ASSERT_TRUE(watch_.wait_idle([&] {
            return r.sql(settled_faces) == "0" && r.sql(settled_persons) == "0";
        })) << recognition_log();
        service->stop();
        // The order matters: the service works on the library's connection and must be gone before
        // the library closes, and the library must be closed before another process reads its
        // files.
        service.reset();
        lib.close();
        db_test::run_result const out = db_test::run(
            {"/usr/bin/python3", VL_SOURCE_DIR "/VLEngine/Logic/tests/face_recognition_reference.py",
             lib.data.string(), scratch.file("labels.json")},
            "", true);
        // Gathered only for the failure message, to show which passes led to the rows that python
        // disagrees with.
        std::string summary;
        for (std::string const& line : log_.sink->lines())
            if (line.find("FaceRecognition: comparing") != std::string::npos ||
                line.find("clustering person") != std::string::npos ||
                line.find("WARNING") != std::string::npos || line.find("has ") != std::string::npos)
                summary += line;
        EXPECT_EQ(out.status, 0) << out.out << summary;
        EXPECT_NE(out.out.find("failures 0"), std::string::npos) << out.out;
    }
}

// Assignments, unassignments and deletions from four threads while recognition works; then a stop in
// the middle of a persons update whose comparison the hook holds. Nothing deadlocks, the thread ends,
// and the state has no other holder when the handle goes.
TEST_F(FaceRecognitionPasses, ChangesFromFourThreads) {
    start_events();
    photo(100);
    for (long long p = 1; p <= 3; ++p) {
        person(p, 1);
        face(1000 + p, 100, static_cast<int>(p - 1), std::to_string(p));
    }
    {
        dba::unique_transaction t(db());
        for (long long image = 1; image <= 12; ++image) {
            photo(image);
            for (int label : {0, 1, 3})
                face(image * 10 + label, image, label);
        }
        t.commit();
    }

    // Two pairs for two purposes. The boost pair holds the worker, because waiting on a boost
    // condition is an interruption point and a `std` one is not; the `std` pair tells the test
    // that the worker is held. All of them are declared before the service, so they outlive its
    // threads.
    boost::mutex hold_mutex;
    boost::condition_variable hold_cond;
    std::atomic<bool> hold{false};
    std::mutex held_mutex;
    std::condition_variable held_cond;
    bool held = false;
    Logic::FaceRecognition::settings s = watched();
    s.compare_hook = [&](std::int64_t, std::int64_t with) {
        // Persons have the ids 1 to 3 and the face ids start at 10, so a `with` above 3 is a face
        // and the comparison belongs to clustering. `hold` stays false until the four threads are
        // done.
        if (!hold || with > 3) return;
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            held = true;
            held_cond.notify_all();
        }
        // Held until the stop interrupts the job's worker.
        boost::unique_lock<boost::mutex> lock(hold_mutex);
        // Nothing notifies this condition; the loop is left only by the exception that boost
        // throws from the wait when the thread is interrupted.
        for (;;)
            hold_cond.wait(lock);
    };
    auto service = Logic::FaceRecognition::create(db(), s);

    std::latch start(4);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // One undo state for each thread, so the threads meet only in the database and in the
            // service.
            Data::undo_state state;
            start.arrive_and_wait();
            // Steps of four share out the photos without overlap: thread 0 takes 1, 5 and 9,
            // thread 3 takes 4, 8 and 12. No two threads change the same face, but they do give
            // faces to the same persons.
            for (long long image = 1 + i; image <= 12; image += 4) {
                try {
                    // Each change has its own record and its own transaction, so changes of other
                    // threads and passes of the recognition can come between any two of them.
                    auto const act =
                        [&](std::function<void(Data::undo_state::record&, Data::Lib::Faces&)> f) {
                            Data::undo_state::record r(state);
                            dba::unique_transaction t(db());
                            Data::Lib::Faces faces(db());
                            f(r, faces);
                            t.commit();
                        };
                    // Photo 1 gives person 2, photo 2 person 3, photo 3 person 1. Of each photo,
                    // the label 0 face stays with the person, the label 1 face is assigned and
                    // taken back, and the label 3 face is deleted.
                    PersonId const person(1 + image % 3);
                    act([&](auto& r, auto& faces) { faces.assign_person(r, person, {FaceId(image * 10)}); });
                    act([&](auto& r, auto& faces) {
                        faces.assign_person(r, person, {FaceId(image * 10 + 1)});
                    });
                    act([&](auto& r, auto& faces) {
                        faces.assign_person(r, boost::none, {FaceId(image * 10 + 1)});
                    });
                    act([&](auto& r, auto& faces) { faces.delete_faces(r, {FaceId(image * 10 + 3)}); });
                } catch (std::exception const& e) {
                    // An exception that leaves a thread's function ends the whole program, so it
                    // is caught here and reported as a test failure.
                    ++failures;
                    ADD_FAILURE() << "thread " << i << ": " << e.what();
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(watch_.wait_idle([&] { return sql(settled_faces) == "0" && sql(settled_persons) == "0"; }))
        << recognition_log();
    // Assignments and deletions take faces out of clusters while passes put others in; the stored
    // `face_count` must still match the faces that point to each cluster.
    EXPECT_EQ(
        sql("SELECT count(*) FROM face_clusters c WHERE face_count <> (SELECT count(*) FROM faces f WHERE "
            "f.clusterid = c.clusterid)"),
        "0");

    // Set only once the library is idle, so the first comparison to be held belongs to the change
    // made next.
    hold = true;
    {
        // A person given one more face is clustered and compared again.
        Data::undo_state state;
        Data::undo_state::record r(state);
        dba::unique_transaction t(db());
        // Face 11 is free again after the threads' work, and giving it to person 3 marks that
        // person for a new persons update.
        Data::Lib::Faces(db()).assign_person(r, PersonId(3), {FaceId(11)});
        t.commit();
    }
    {
        std::unique_lock<std::mutex> lock(held_mutex);
        ASSERT_TRUE(held_cond.wait_for(lock, std::chrono::seconds(60), [&] { return held; }))
            << recognition_log();
    }
    // Released while the worker is still held: the destructor has to interrupt the job by itself,
    // or this line would never return.
    service.reset();
    EXPECT_EQ(count("FaceRecognition: thread interrupted"), 1u) << recognition_log();
    EXPECT_EQ(count("FaceRecognition: cleanup recognition context"), 1u);
    EXPECT_EQ(count("internal state pointer not unique"), 0u);
    EXPECT_EQ(count("FaceRecognition: destructor (done)"), 1u);
    // Person 3 is the one still marked; persons 1 and 2 were settled before the hold.
    EXPECT_EQ(sql(settled_persons), "1") << "the held update wrote nothing";
}

// Pause tokens taken and released on two threads, and the pause tested on a third, while commits keep
// the recognition thread passing; at the end the thread is idle and unpaused.
TEST_F(FaceRecognitionPasses, PauseRacesTheThread) {
    photo(1);
    face(11, 1, 0, "NULL", "0");
    auto service = Logic::FaceRecognition::create(db(), watched());
    std::atomic<bool> done{false};
    // Counts the two pausing threads and the reading one. The test's own thread does not wait on
    // it and starts committing at once.
    std::latch start(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int k = 0; k < 200; ++k) {
                // The pause lasts as long as its token, here one round of the loop. While a thread
                // holds its own token the service must report paused, whatever the other thread
                // releases meanwhile.
                boost::shared_ptr<void> token = service->pause();
                EXPECT_TRUE(service->is_paused());
            }
        });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        while (!done)
            (void)service->is_paused();
    });
    for (int k = 0; k < 20; ++k) {
        dba::unique_transaction t(db());
        Data::Lib::Faces w(db());
        w.dirty_sem.set(0);
        w.updateWhere(w.faceid == FaceId(11));
        t.commit();
    }
    threads[0].join();
    threads[1].join();
    // Set only after both pausing threads have ended, so the reader races them to the last token;
    // without it the reader would loop forever and the join would hang.
    done = true;
    threads[2].join();
    // All tokens are gone by now. A pause left over would also keep the thread from settling face
    // 11 in the wait that follows.
    EXPECT_FALSE(service->is_paused());
    ASSERT_TRUE(watch_.wait_idle([&] { return sql(settled_faces) == "0"; })) << recognition_log();
    service->stop();
}

} // namespace face_recognition_pass_cases
