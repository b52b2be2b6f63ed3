#pragma once
// Small libraries for the face recognition tests, whose face rows carry labelled faces as templates on
// the real face library. Labels 0, 1 and 2 score 10 with their own label and -3 with each other; labels
// 3, 4 and 5 score 10 with their own label and the values of `cross_scores` with the others, all below
// the clustering threshold of 3, so that every cluster holds one label.

#include "FaceRecognitionWork.hpp"

#include "FacesTestSupport.hpp"
#include "labelled_faces.hpp"

#include "Data/Lib_FaceTemplates.hpp"
#include "applog/sink.hpp"
#include "dba/transaction.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace face_recognition_test {

using internal = Logic::FaceRecognition::internal;
using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

constexpr int labels = 6;
// A label whose "template" is ten bytes the face library cannot read.
constexpr int unreadable_label = 99;
// A label for a face row without a stored template.
constexpr int no_template = -1;

// The wanted score of labels i and j.
inline double wanted_score(int i, int j) {
    if (i == j) return 10.0;
    if (i > j) std::swap(i, j);
    if (j < 3) return -3.0;
    // Rows 3, 4, 5 against columns 0 to 4.
    static double const cross_scores[3][5] = {
        {2.5, 0.5, -1.0, 0, 0},
        {-1.4, 1.5, -2.0, 2.0, 0},
        {0.0, -0.5, 1.0, -3.0, 2.9},
    };
    return cross_scores[j - 3][i];
}

inline std::string description() {
    std::ostringstream o;
    o << "{\"labels\": " << labels << ", \"scores\": [";
    for (int i = 0; i < labels; ++i) {
        o << (i ? "," : "") << '[';
        for (int j = 0; j < labels; ++j)
            o << (j ? "," : "") << wanted_score(i, j);
        o << ']';
    }
    o << "]}";
    return o.str();
}

// The labelled faces of the whole test program, made once.
inline vmk_test::labelled_faces& labelled() {
    static std::unique_ptr<vmk_test::labelled_faces> faces;
    if (!faces) {
        if (!std::getenv("FACEGEN_MODELS"))
            setenv("FACEGEN_MODELS", VL_BINARY_DIR "/tools/facegen/models", 0);
        faces.reset(new vmk_test::labelled_faces(description()));
    }
    return *faces;
}

// Wakes the waiting test at every sleep of the thread.
struct sleep_watch {
    std::mutex mutex;
    std::condition_variable cond;
    unsigned sleeps = 0;

    void notify() {
        std::lock_guard<std::mutex> lock(mutex);
        ++sleeps;
        cond.notify_all();
    }
    unsigned count() {
        std::lock_guard<std::mutex> lock(mutex);
        return sleeps;
    }
    // Waits until the predicate holds when the thread goes to sleep; the deadline only keeps a
    // broken run from hanging.
    bool wait_idle(std::function<bool()> const& done) {
        std::unique_lock<std::mutex> lock(mutex);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        unsigned seen = sleeps;
        for (;;) {
            lock.unlock();
            bool const ok = done();
            lock.lock();
            if (ok) return true;
            if (!cond.wait_until(lock, deadline, [&] { return sleeps != seen; })) return false;
            seen = sleeps;
        }
    }
    // Waits for a sleep after the `seen`-th one.
    bool wait_sleep_after(unsigned seen) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(120), [&] { return sleeps > seen; });
    }
};

// Calls `on_line` with every complete log line, on the logging thread, before the line's writer goes
// on. Lines logged by `on_line` itself are not passed back.
class line_hook : public applog::filter_sink {
  public:
    explicit line_hook(std::function<void(std::string const&)> on_line)
        : filter_sink(applog::log_level::trace), on_line_(std::move(on_line)) {}
    void write(std::string const& text, bool partial, bool) override {
        thread_local bool inside = false;
        if (partial || inside) return;
        inside = true;
        try {
            on_line_(text);
        } catch (...) {
            inside = false;
            throw;
        }
        inside = false;
    }

  private:
    std::function<void(std::string const&)> on_line_;
};

// Runs a load work on the state's job as the recognition thread does: made in a shared transaction,
// then run on the job's worker.
template <class Work> void run_load(internal& m, internal::worker_state& w) {
    boost::shared_ptr<Work> work;
    {
        dba::shared_transaction t(m.m_db);
        work.reset(new Work(m, w, t));
    }
    w.job.run_ptr(work);
}

// The ids of the loaded faces in order, separated by spaces.
inline std::string loaded_faces(internal const& m) {
    std::string out;
    for (auto const& [face, image] : m.m_image_by_face)
        out += (out.empty() ? "" : " ") + std::to_string(face.value());
    return out;
}

struct hooked_log {
    std::shared_ptr<line_hook> sink;
    explicit hooked_log(std::function<void(std::string const&)> on_line)
        : sink(std::make_shared<line_hook>(std::move(on_line))) {
        applog::register_sink(sink);
    }
    ~hooked_log() { applog::remove_sink(sink); }
};

// Rows of a library: photos dated by the given text, persons, faces with labelled templates.
struct library_rows {
    dba::db_sqlite const& db;

    // A photo; its date defaults to one from its id.
    void photo(long long id, bool present = true, std::string date = "") const {
        if (date.empty()) {
            char text[32];
            std::snprintf(text, sizeof text, "2020%02lld%02lldT000000", id / 28 % 12 + 1, id % 28 + 1);
            date = text;
        }
        std::ostringstream o;
        o << "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
             "add_date, present) VALUES ("
          << id << ", 11, 'h" << id << "', 640, 480, '" << date << "', '20200101T000000', "
          << (present ? 1 : 0) << ")";
        lib_test::exec(db, o.str());
    }
    void person(long long id, unsigned dirty_sem, bool thumb_auto = true,
                std::string const& thumbid = "NULL") const {
        lib_test::exec(db, "INSERT INTO persons(personid, first_name, dirty_sem, serial_number, thumb_auto, "
                           "thumbid) VALUES (" +
                               std::to_string(id) + ", 'p', " + std::to_string(dirty_sem) + ", 0, " +
                               (thumb_auto ? "1" : "0") + ", " + thumbid + ")");
    }
    void cluster(long long id) const {
        lib_test::exec(db, "INSERT INTO face_clusters(clusterid, face_count) VALUES (" + std::to_string(id) +
                               ", 0)");
    }
    // A face with the label's template (none for no_template; random bytes for unreadable_label).
    void face(long long id, long long image, int label, std::string const& personid = "NULL",
              std::string const& dirty_sem = "1", std::string const& clusterid = "NULL") const {
        lib_test::exec(db,
                       "INSERT INTO faces(faceid, imageid, personid, dirty_sem, serial_number, clusterid) "
                       "VALUES (" +
                           std::to_string(id) + ", " + std::to_string(image) + ", " + personid + ", " +
                           dirty_sem + ", 0, " + clusterid + ")");
        if (label == no_template) return;
        stdx::binary bytes =
            label == unreadable_label ? stdx::binary(std::string("0123456789")) : labelled().face(label);
        dba::unique_transaction t(db);
        Data::Lib::FaceTemplates row(db);
        row.faceid.set(FaceId(id));
        row.vmk_template.set(bytes);
        row.insert();
        t.commit();
    }
    // Gives the label's template to every face of the photo that has none, in one statement.
    void templates_for_photo(long long image, int label) const {
        stdx::binary const bytes = labelled().face(label);
        static char const digits[] = "0123456789abcdef";
        std::string hex;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            unsigned char const b = static_cast<unsigned char>(bytes.data()[i]);
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        lib_test::exec(db, "INSERT INTO templates.face_templates(faceid, vmk_template) SELECT faceid, X'" +
                               hex + "' FROM faces WHERE imageid = " + std::to_string(image) +
                               " AND faceid NOT IN (SELECT faceid FROM templates.face_templates)");
    }
    std::string sql(std::string const& statement) const { return faces_test::rows(db, statement); }
};

class RecognitionTest : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_EQ(labelled().error(), "");
        vmk::set_models_path(labelled().models().c_str());
    }

    // The rows of the fixture's library, on its current connection.
    library_rows rows() const { return library_rows{lib_.db}; }
    void photo(long long id, bool present = true, std::string const& date = "") {
        rows().photo(id, present, date);
    }
    void person(long long id, unsigned dirty_sem, bool thumb_auto = true,
                std::string const& thumbid = "NULL") {
        rows().person(id, dirty_sem, thumb_auto, thumbid);
    }
    void face(long long id, long long image, int label, std::string const& personid = "NULL",
              std::string const& dirty_sem = "1", std::string const& clusterid = "NULL") {
        rows().face(id, image, label, personid, dirty_sem, clusterid);
    }
    std::string sql(std::string const& statement) { return rows().sql(statement); }
    dba::db_sqlite const& db() { return lib_.db; }

    Logic::FaceRecognition::settings watched() {
        Logic::FaceRecognition::settings s;
        s.restart_delay = std::chrono::milliseconds(10);
        s.sleep_hook = [this] { watch_.notify(); };
        return s;
    }

    // Lines of the log that hold `part`.
    std::vector<std::string> lines(std::string const& part) const { return log_.sink->lines_with(part); }
    std::size_t count(std::string const& part) const { return lines(part).size(); }
    // The recognition service's lines, for failure messages.
    std::string recognition_log() const {
        std::string out;
        for (std::string const& line : log_.sink->lines_with("FaceRecognition"))
            out += line;
        return out;
    }

    db_test::captured_log log_;
    lib_test::library lib_;
    sleep_watch watch_;
};

} // namespace face_recognition_test
