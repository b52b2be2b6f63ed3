// Recognition models: the comparison cascade against the generator's numpy reference bit for bit (early
// exit off and on, rejections nowhere, before stage 0, in the middle of stage 0 and in stage 2, the
// upper triangle), the four evaluation strategies on one block, the yaw arguments, the printer, and loading
// from damaged folders.

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/recognition/models/recognition_model.hpp"
#include "core/recognition/models/tests/facegen.hpp"

namespace recognition_model_test_cases {

namespace {

using Meta = Recognition_Model_Meta_Data;
using bytes = std::vector<unsigned char>;

// These names must equal those in the description below: they are looked up through from_name and
// also serve as the folder names under recognition/ where each model's files lie.
constexpr char lookup_name[] = "face.face.y0-y0-22-b-N";
constexpr char constant_name[] = "face.face.y0-yp18-25-N";
constexpr char random_name[] = "face.face.yp18-yp30-25-N";

constexpr char description[] = R"({"seed": 9, "models": [
 {"name": "face.face.y0-y0-22-b-N", "family": "lookup", "splits": true, "unmatched": true,
  "features": [4, 3, 3]},
 {"name": "face.face.y0-yp18-25-N", "family": "constant"},
 {"name": "face.face.yp18-yp30-25-N", "family": "random", "ordering_codes": 3, "magnitude_codes": 2,
  "features": [4, 3, 3]}
]})";

// The folder is built by the first caller and then shared by the tests through the static. A
// generator run that fails aborts the whole process, since the tests have nothing to load or
// compare without its files.
facegen::scratch const& generated() {
    static facegen::scratch const dir = [] {
        facegen::scratch d("recognition_model");
        facegen::write_text(d / "description.json", description);
        if (facegen::run("describe " + (d / "description.json") + " " + d.str()) != 0) std::abort();
        if (facegen::run("damaged " + (d / "damaged")) != 0) std::abort();
        return d;
    }();
    return dir;
}

// The first call constructs all three models whichever name is asked for, and a name other than
// the first two gives the random model. The instances are shared between tests, so a test that
// changes one has to put it back.
Recognition_Model const& loaded(char const* name) {
    static Recognition_Model const lookup(*Meta::from_name(lookup_name), generated().str(), "recognition");
    static Recognition_Model const constant(*Meta::from_name(constant_name), generated().str(),
                                            "recognition");
    static Recognition_Model const random(*Meta::from_name(random_name), generated().str(), "recognition");
    std::string const n = name;
    return n == lookup_name ? lookup : n == constant_name ? constant : random;
}

Array<unsigned char> array_of(std::string const& hex) {
    // A lone "-" stands for an array without bytes, because an empty word would vanish when the
    // line is split at whitespace.
    bytes const b = hex == "-" ? bytes() : facegen::from_hex(hex);
    Array<unsigned char> a(int(b.size()));
    for (std::size_t i = 0; i < b.size(); ++i)
        a[int(i)] = b[i];
    return a;
}

// A block of templates with the reference's thresholds and scores.
struct case_t {
    std::vector<float> thresholds;
    std::vector<Recognition_Template> rows, columns;
    std::vector<std::vector<std::uint32_t>> scores;
};

// Runs the generator for one seeded block and parses the text file it writes. The file name holds
// the seed alone, so a later call with the same seed replaces the file; this works because each
// call reads its result before returning.
case_t reference_case(char const* name, int seed, int rows, int columns, bool early, bool upper,
                      char const* reject) {
    std::string const out = generated() / ("cascade_" + std::to_string(seed) + ".txt");
    std::string const sidecar = generated() / (std::string("recognition/") + name + "/facegen.json");
    std::ostringstream args;
    args << "cascade " << sidecar << " " << out << " " << seed << " " << rows << " " << columns << " "
         << early << " " << upper << " " << reject;
    // ASSERT_EQ cannot be used in a function that returns a value, so after a failed run the
    // parsing goes on and may return a case with no rows.
    EXPECT_EQ(facegen::run(args.str()), 0);
    case_t c;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "thresholds") {
            std::uint32_t b;
            // Floats travel as the decimal value of their 32-bit pattern, so no digits are lost in
            // text: 1065353216 is copied back as exactly 1.0f.
            while (words >> b) {
                float f;
                std::memcpy(&f, &b, 4);
                c.thresholds.push_back(f);
            }
        } else if (kind == "row" || kind == "col") {
            Recognition_Template t;
            t.model = name;
            t.argument = ARG_EITHER;
            std::vector<Integer_Tree_6::precode_t> stages;
            std::string o, m;
            // The words come in pairs, ordering before magnitude, one pair per stage in stage
            // order. Swapping the two would still parse but would give the trees the wrong
            // symbols.
            while (words >> o >> m)
                stages.push_back({array_of(o), array_of(m)});
            t.precodes = Array<Integer_Tree_6::precode_t>(int(stages.size()));
            for (std::size_t i = 0; i < stages.size(); ++i)
                t.precodes[int(i)] = stages[i];
            (kind == "row" ? c.rows : c.columns).push_back(t);
        } else if (kind == "scores") {
            // Scores stay as bit patterns here, since differences compares bits and turns them
            // into floats only for its message.
            std::vector<std::uint32_t> row;
            std::uint32_t b;
            while (words >> b)
                row.push_back(b);
            c.scores.push_back(row);
        }
    }
    return c;
}

Array<Recognition_Template> array_of(std::vector<Recognition_Template> const& list) {
    Array<Recognition_Template> a(int(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        a[int(i)] = list[i];
    return a;
}

// The model with the case's thresholds.
struct thresholds_set {
    // Held by reference, so the model must outlive this guard.
    Recognition_Model const& model;
    std::vector<float> saved;
    // The model is const, yet its threshold elements can be assigned, so this changes the shared
    // instance for every user until the destructor runs. The list t must hold a value for each
    // stage of the model.
    thresholds_set(Recognition_Model const& m, std::vector<float> const& t) : model(m) {
        for (int i = 0; i < m.stage_thresholds.size(); ++i) {
            saved.push_back(m.stage_thresholds[i]);
            m.stage_thresholds[i] = t[std::size_t(i)];
        }
    }
    // Restoring in the destructor also covers a test that leaves early through an ASSERT. Without
    // it the catalogue test would see another case's thresholds, depending on the order in which
    // tests run.
    ~thresholds_set() {
        for (int i = 0; i < model.stage_thresholds.size(); ++i)
            model.stage_thresholds[i] = saved[std::size_t(i)];
    }
};

// Differences between the scores of a block and the reference, as text.
std::string differences(Float_Matrix const& scores, case_t const& c) {
    std::ostringstream os;
    int shown = 0;
    for (int y = scores.y_start(); y <= scores.y_end(); ++y)
        for (int x = scores.x_start(); x <= scores.x_end(); ++x) {
            // The matrix coordinates index the reference directly, so scores must start at 0, 0
            // and be no larger than the reference block.
            std::uint32_t const want = c.scores[std::size_t(y)][std::size_t(x)];
            // Comparing bits is stricter than comparing floats: 0.0 and -0.0 count as different,
            // while a NaN matches the same NaN pattern. The counter moves only on a mismatch, so
            // the text lists at most eight cells and is empty exactly when all agree.
            if (facegen::bits(scores(y, x)) != want && shown++ < 8) {
                float w;
                std::memcpy(&w, &want, 4);
                os << "(" << y << ", " << x << "): " << scores(y, x) << " expected " << w << "; ";
            }
        }
    return os.str();
}

TEST(RecognitionModel, CascadeAgreesWithTheReferenceBitForBit) {
    struct option_t {
        char const* model;
        int rows, columns;
        bool early, upper;
        char const* reject;
    };
    // The small blocks cover the rejection patterns. Going by the sizes named in the next test, 6
    // x 120 passes the 100-column bound, 35 x 12 the 30-row bound and 31 x 105 both. The upper
    // triangle cases are square, 9 x 9.
    option_t const options[] = {
        {lookup_name, 7, 9, false, false, "none"},    {lookup_name, 7, 9, true, false, "catalogue"},
        {lookup_name, 7, 9, true, false, "all0"},     {lookup_name, 8, 11, true, false, "mid0"},
        {lookup_name, 8, 11, true, false, "stage2"},  {lookup_name, 9, 9, true, true, "mid0"},
        {lookup_name, 9, 9, false, true, "none"},     {constant_name, 5, 6, false, false, "none"},
        {constant_name, 5, 6, true, false, "all0"},   {lookup_name, 6, 120, true, false, "mid0"},
        {lookup_name, 35, 12, true, false, "stage2"}, {random_name, 7, 9, false, false, "none"},
        {random_name, 8, 11, true, false, "mid0"},    {random_name, 9, 9, true, true, "stage2"},
        {random_name, 31, 105, true, false, "mid0"},  {random_name, 6, 120, true, false, "mid0"},
    };
    int seed = 100;
    for (option_t const& o : options) {
        SCOPED_TRACE(std::string(o.model) + " " + o.reject + (o.early ? " early exit" : "") +
                     (o.upper ? " upper triangle" : "") + " " + std::to_string(o.rows) + " x " +
                     std::to_string(o.columns));
        // Each option takes the next seed, 100 to 115 for the sixteen entries, so each has its own
        // templates and its own output file.
        case_t const c = reference_case(o.model, seed++, o.rows, o.columns, o.early, o.upper, o.reject);
        // Stops here when the generator gave no or too few rows, before the comparison and the
        // indexing in differences rely on them.
        ASSERT_EQ(c.rows.size(), std::size_t(o.rows));
        Recognition_Model const& model = loaded(o.model);
        // The guard ends with the loop body, so the thresholds are back in place before the next
        // option saves them.
        thresholds_set const with(model, c.thresholds);
        // The rectangle is x, y, width, height, so the column count comes before the row count.
        Float_Matrix scores(Rect_Generic<int>{0, 0, o.columns, o.rows});
        model.compare_templates(array_of(c.rows), array_of(c.columns), scores, o.upper, o.early);
        // All cells are checked, so with upper set the cells outside the triangle must match the
        // reference as well.
        EXPECT_EQ(differences(scores, c), "");
    }
}

TEST(RecognitionModel, EveryStrategyGivesTheSameScores) {
    // 40 x 150 templates scored whole (gathered columns, specialised rows) and in tiles that take the
    // other strategies: 29 x 99 direct, 30 x 100 gathered and specialised, 1 x 150 specialised, 40 x 50
    // gathered direct; after "all0" fewer than 100 cells survive stage 0 and every later stage is direct.
    for (auto const& [name, reject] : {std::pair{lookup_name, "mid0"}, std::pair{lookup_name, "stage2"},
                                       std::pair{lookup_name, "all0"}, std::pair{random_name, "mid0"}}) {
        SCOPED_TRACE(std::string(name) + " " + reject);
        case_t const c = reference_case(name, 7, 40, 150, true, false, reject);
        Recognition_Model const& model = loaded(name);
        thresholds_set const with(model, c.thresholds);
        Array<Recognition_Template> const rows = array_of(c.rows), columns = array_of(c.columns);
        // The tiles are width before height, the reverse of the row x column sizes in the comment
        // above: {0, 0, 99, 29} is the 29 x 99 tile.
        for (Rect_Generic<int> tile : {Rect_Generic<int>{0, 0, 150, 40},
                                       {0, 0, 99, 29},
                                       {0, 0, 100, 30},
                                       {0, 0, 150, 1},
                                       {0, 0, 50, 40}}) {
            SCOPED_TRACE(std::to_string(tile.height) + " x " + std::to_string(tile.width) + " tiles");
            // A new matrix for each tile size keeps scores of the previous tiling from hiding a
            // cell that this one fails to write.
            Float_Matrix scores(Rect_Generic<int>{0, 0, 150, 40});
            for (int y = 0; y < 40; y += tile.height)
                for (int x = 0; x < 150; x += tile.width) {
                    // Tiles at the right and bottom edges are cut to what is left. With 29 x 99
                    // tiles the second column of tiles starts at 99 and is 51 wide, and the second
                    // row starts at 29 and is 11 high, so smaller shapes are exercised too.
                    Rect_Generic<int> const block{x, y, std::min(tile.width, 150 - x),
                                                  std::min(tile.height, 40 - y)};
                    // The inner Float_Matrix is a view of the block inside scores, which is why
                    // the result can be checked on scores afterwards. The template arrays are
                    // passed whole, so the block's coordinates select the faces to compare.
                    model.compare_templates(rows, columns, Float_Matrix(scores, block), false, true);
                }
            EXPECT_EQ(differences(scores, c), "");
        }
    }
}

TEST(RecognitionModel, CatalogueConstantsAndYawArguments) {
    Recognition_Model const& frontal = loaded(lookup_name);
    // These comparisons are exact, so the catalogue's values must be the very floats that the
    // literals round to.
    EXPECT_EQ(frontal.score_scale, 0.265252f);
    EXPECT_EQ(frontal.score_offset, 0.832891f);
    EXPECT_EQ(frontal.rejected_score, -1.5f);
    EXPECT_EQ(frontal.rejected_marker, -99999.8984375f);
    EXPECT_TRUE(frontal.symmetric);
    ASSERT_EQ(frontal.stage_thresholds.size(), 3);
    EXPECT_EQ(frontal.stage_thresholds[1], -2.64f);
    EXPECT_EQ(frontal.m_object1.stage_metadata.count(), 3);
    EXPECT_EQ(frontal.m_object2.stage_metadata[2].lighting_type, 5);
    EXPECT_EQ(frontal.m_object1.stage_metadata[1].alignment.scale_factor, 0.064f);

    Recognition_Model const& model = loaded(constant_name); // Y0 and Y+18
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct case_t {
        float yaw, tolerance;
        int mask;
    };
    // Y0 spans -12 to 12 and Y+18 spans 12 to 24, and the tolerance widens both at each end with
    // the bounds included. So 12 lies in both ranges, 24.5 with 0.5 just reaches the second, -12.6
    // with 0.5 misses the first's -12.5, and 17.99 with 5.99 still touches the first. A NaN yaw
    // fits neither range.
    case_t const cases[] = {
        {0.0f, 0.0f, ARG_1},    {12.0f, 0.0f, ARG_EITHER}, {-12.0f, 0.0f, ARG_1},
        {24.0f, 0.0f, ARG_2},   {24.5f, 0.0f, ARG_NONE},   {24.5f, 0.5f, ARG_2},
        {-12.5f, 0.5f, ARG_1},  {-12.6f, 0.5f, ARG_NONE},  {17.99f, 5.99f, ARG_EITHER},
        {nan, 5.99f, ARG_NONE},
    };
    for (case_t const& c : cases)
        EXPECT_EQ(model.arguments_for_yaw(c.yaw, c.tolerance), c.mask) << c.yaw << " +- " << c.tolerance;
}

TEST(RecognitionModel, YawRangesOfBothCategoriesAtTheirCommonBound) {
    // -12 with tolerance 0 lies in both Y-18 and Y0.
    Recognition_Model model(*Meta::from_name(constant_name), generated().str(), "recognition");
    model.m_object1.yaw_category = 1;
    model.m_object2.yaw_category = 2;
    EXPECT_EQ(model.arguments_for_yaw(-12.0f, 0.0f), ARG_EITHER);
    std::ostringstream printed;
    printed << model;
    // The name still says y0-yp18 while the faces read Y-18 and Y0: the printer takes the
    // categories from the two objects, not from the name.
    EXPECT_EQ(printed.str(), "face.face.y0-yp18-25-N ( m_object1 Y-18 / m_object2 Y0   )");

    // 5 is one past the last category, so both the printer and the yaw test must raise.
    model.m_object1.yaw_category = 5;
    std::ostringstream partial;
    try {
        partial << model;
        ADD_FAILURE() << "category 5 printed";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
    }
    // Text written before the exception stays on the stream, which shows that the first face's
    // category is converted only after its label has been printed.
    EXPECT_EQ(partial.str(), "face.face.y0-yp18-25-N ( m_object1 ");
    try {
        model.arguments_for_yaw(0.0f, 0.0f);
        ADD_FAILURE() << "category 5 gave arguments";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
    }
}

TEST(RecognitionModel, LoadsFromDamagedFolders) {
    std::ifstream list(generated() / "damaged/damaged.txt");
    std::string name, file, form;
    int reader_error = 0, model_error = 0, cases = 0;
    Meta const& meta = *Meta::from_name(lookup_name);
    // Each entry is five words, the last being the error code expected from the model; 0 means
    // that it must load.
    while (list >> name >> file >> form >> reader_error >> model_error) {
        ++cases;
        std::string message;
        // Stays 0 unless the constructor throws, so the one comparison after the try block covers
        // both the folders that load and those that must fail.
        int got = 0;
        try {
            Recognition_Model const model(meta, generated() / ("damaged/" + name), "recognition");
            // A folder that loads in spite of its damage must still give all three stages.
            EXPECT_EQ(model.features.size(), 3) << name;
        } catch (Exception const& e) {
            got = e.code();
            message = e.what();
        }
        EXPECT_EQ(got, model_error) << name << ": " << message;
        if (model_error == ERR_IO_ERROR) {
            EXPECT_NE(message.find("Recognition_Model()"), std::string::npos) << name << ": " << message;
        }
    }
    // An unreadable or shortened list would end the loop at once and let the test pass without
    // having tried anything.
    EXPECT_GE(cases, 50);
}

} // namespace

namespace {

// Tells whether a template has enough symbols for each stage of a possibly damaged model. A stage
// needs the sum of its features' code counts: features with 3 and 4 ordering codes need at least 7
// ordering bytes. Longer arrays are accepted, a different number of stages is not.
bool fits_model(Recognition_Model const& model, Recognition_Template const& t) {
    if (t.precodes.size() != model.features.size()) return false;
    for (int i = 0; i < model.features.size(); ++i) {
        int o = 0, m = 0;
        for (Recognition_Feature const& f : model.features[i]) {
            o += f.sides[0].num_ordering_codes;
            m += f.sides[0].num_magnitude_codes;
        }
        if (t.precodes[i].ordering.size() < o || t.precodes[i].magnitude.size() < m) return false;
    }
    return true;
}

// Random byte changes of a model's files: each copy either fails to load with the format's error or loads
// a model whose comparisons stay inside their buffers (the sanitizers watch), by every strategy.
TEST(RecognitionModel, DamagedBytesFailToLoadOrCompareSafely) {
    std::string const source = generated() / (std::string("recognition/") + random_name);
    std::vector<unsigned char> const main = facegen::read_bytes(source + "/full_model.bin");
    std::vector<unsigned char> const fallback = facegen::read_bytes(source + "/feature_log_likelihood.bin");
    // The altered files go to a folder of their own, so the generated models that other tests load
    // stay intact.
    facegen::scratch dir("fuzz");
    std::string const folder = dir / (std::string("recognition/") + random_name);
    std::filesystem::create_directories(folder);
    Meta const& meta = *Meta::from_name(random_name);
    // The templates are made once, for the unaltered model, and reused in all rounds.
    case_t const c = reference_case(random_name, 77, 31, 105, false, false, "none");
    Array<Recognition_Template> const rows = array_of(c.rows), columns = array_of(c.columns);
    // A fixed seed repeats the same sequence of changes on each run, so a failing round can be
    // reproduced.
    std::mt19937 rng(47);
    int loaded = 0, refused = 0, compared = 0;
    for (int round = 0; round < 300; ++round) {
        // Rounds 2, 5, 8 and so on alter the fallback file, which makes 100 of the 300 rounds.
        bool const older = round % 3 == 2;
        std::vector<unsigned char> bytes = older ? fallback : main;
        int const flips = 1 + int(rng() % 4);
        for (int k = 0; k < flips; ++k) {
            // Mostly the table and tree nodes, where counts, offsets and links live.
            std::size_t const at =
                rng() % 2 ? rng() % std::min<std::size_t>(bytes.size(), 2048) : rng() % bytes.size();
            // One time in three the byte is replaced by a random one, otherwise a single bit is
            // flipped, as from 0x10 to 0x11. Changes can cancel or repeat the old value, so some
            // copies may load unchanged.
            bytes[at] = static_cast<unsigned char>(rng() % 3 == 0 ? rng() : bytes[at] ^ (1u << (rng() % 8)));
        }
        // Both files go before one is written; otherwise a file from an earlier round could be
        // loaded in place of this round's.
        std::filesystem::remove(folder + "/full_model.bin");
        std::filesystem::remove(folder + "/feature_log_likelihood.bin");
        std::string const file = folder + (older ? "/feature_log_likelihood.bin" : "/full_model.bin");
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the model is loaded.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        try {
            Recognition_Model const model(meta, dir.str(), "recognition");
            ++loaded;
            // Templates that do not fit the changed counts are the recognizer's to leave out.
            bool fit = true;
            for (Recognition_Template const& t : c.rows)
                fit = fit && fits_model(model, t);
            // Such a round counts as loaded but not as compared, since reading past the end of a
            // short template would be the test's own error.
            if (!fit) continue;
            ++compared;
            // The four shapes lie on either side of the 30-row and 100-column bounds, so each
            // combination of the two is tried.
            for (Rect_Generic<int> block :
                 {Rect_Generic<int>{0, 0, 9, 7}, {0, 0, 105, 6}, {0, 0, 105, 31}, {0, 0, 50, 31}}) {
                Float_Matrix scores(block);
                model.compare_templates(rows, columns, scores, false, true);
            }
        } catch (Exception const& e) {
            ++refused;
            EXPECT_TRUE(e.code() == ERR_READ_ERROR || e.code() == ERR_IO_ERROR ||
                        e.code() == ERR_FILE_NOT_FOUND)
                << e.what();
        }
    }
    // Both outcomes must occur, or the changes were too harsh or too mild to test anything.
    EXPECT_GT(refused, 0);
    EXPECT_GT(compared, 0);
    // An exception thrown by a comparison would count its round as loaded and as refused, pushing
    // the sum above 300.
    EXPECT_EQ(loaded + refused, 300);
}

} // namespace

} // namespace recognition_model_test_cases
