// Recognition templates and their enumerations: text forms, the dictionary form both ways (also read by
// the generator's independent "DATA" reader), the printed form, and the yaw categories.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/io.hpp"
#include "core/recognition/recognition-types.hpp"

namespace {

using bytes = std::vector<unsigned char>;

Array<unsigned char> array_of(bytes const& values) {
    Array<unsigned char> a(int(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        a[int(i)] = values[i];
    return a;
}

bytes bytes_of(Array<unsigned char> const& a) {
    return bytes(a.begin(), a.end());
}

// The stages cover the edges of the form: the byte values 0 and 255, lists of unequal length, an
// empty ordering in the second stage and an empty magnitude in the third.
Recognition_Template three_stage_template() {
    Recognition_Template t;
    t.model = "face.face.y0-yp18-25-N";
    t.argument = ARG_2;
    t.is_reflected = true;
    t.precodes = Array<Integer_Tree_6::precode_t>(3);
    t.precodes[0] = {array_of({1, 2, 3, 36}), array_of({0, 255})};
    t.precodes[1] = {array_of({}), array_of({7})};
    t.precodes[2] = {array_of({9}), array_of({})};
    return t;
}

// Returns 0 when f ends normally, so 0 in a table means no error. Exceptions of other types pass
// through and fail the test.
int code_of(std::function<void()> const& f) {
    try {
        f();
    } catch (Exception const& e) {
        return e.code();
    }
    return 0;
}

TEST(RecognitionTemplate, DictionaryForm) {
    struct case_t {
        char const* what;
        std::function<void(Data_Dictionary&)> edit; // applied to the dictionary of three_stage_template
        int error;                                  // of reading it back; 0 when it reads
        std::function<void(Recognition_Template const&, Data_Dictionary const&)> check; // read, written back
    };
    case_t const cases[] = {
        {"a round trip keeps every field", [](Data_Dictionary&) {}, 0,
         [](Recognition_Template const& t, Data_Dictionary const&) {
             Recognition_Template const o = three_stage_template();
             EXPECT_EQ(t.model, o.model);
             EXPECT_EQ(t.argument, o.argument);
             EXPECT_EQ(t.is_reflected, o.is_reflected);
             ASSERT_EQ(t.precodes.size(), 3);
             for (int i = 0; i < 3; ++i) {
                 EXPECT_EQ(bytes_of(t.precodes[i].ordering), bytes_of(o.precodes[i].ordering)) << i;
                 EXPECT_EQ(bytes_of(t.precodes[i].magnitude), bytes_of(o.precodes[i].magnitude)) << i;
             }
         }},
        {"empty precodes read and write back empty",
         [](Data_Dictionary& d) { d.set("precodes", Array<Data_Dictionary>()); }, 0,
         [](Recognition_Template const& t, Data_Dictionary const& back) {
             // Checked on both sides: the template read from the dictionary and the dictionary
             // written from that template.
             EXPECT_EQ(t.precodes.size(), 0);
             Array<Data_Dictionary> stages;
             back.get("precodes", stages);
             EXPECT_EQ(stages.size(), 0);
         }},
        {"is_reflected 7 reads as reflected and writes back 1",
         [](Data_Dictionary& d) { d.set("is_reflected", 7); }, 0,
         [](Recognition_Template const& t, Data_Dictionary const& back) {
             EXPECT_TRUE(t.is_reflected);
             // Starts at a value no case expects, so a get that leaves it alone is noticed.
             int v = -1;
             back.get("is_reflected", v);
             EXPECT_EQ(v, 1);
         }},
        {"argument 9 is kept", [](Data_Dictionary& d) { d.set("argument", 9); }, 0,
         [](Recognition_Template const& t, Data_Dictionary const& back) {
             // Reading does no range check on the argument. The number 9 names no enumerator and
             // still travels both ways; only turning it into text fails, as the printed form
             // shows.
             EXPECT_EQ(int(t.argument), 9);
             int v = -1;
             back.get("argument", v);
             EXPECT_EQ(v, 9);
         }},
        {"a missing model", [](Data_Dictionary& d) { d.remove("model"); }, ERR_KEY_NOT_FOUND, nullptr},
        {"a missing magnitude",
         [](Data_Dictionary& d) {
             // The changed stage is not set back into d. The case relies on get handing out
             // dictionaries that share their contents with d; with copies the read would succeed
             // and the expected error would not come.
             Array<Data_Dictionary> stages;
             d.get("precodes", stages);
             stages[1].remove("magnitude");
         },
         ERR_KEY_NOT_FOUND, nullptr},
        {"an argument of another type", [](Data_Dictionary& d) { d.set("argument", 1.0f); },
         ERR_INVALID_VALUE_TYPE, nullptr},
        {"precodes of another type", [](Data_Dictionary& d) { d.set("precodes", 3); }, ERR_INVALID_VALUE_TYPE,
         nullptr},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that no edit reaches the next one.
        Data_Dictionary d = three_stage_template().to_data_dictionary();
        c.edit(d);
        // Stays default-made when the read raises, which is why the failing cases carry no check.
        Recognition_Template read;
        EXPECT_EQ(code_of([&] { read = Recognition_Template(d); }), c.error);
        if (c.check) c.check(read, read.to_data_dictionary());
    }
}

TEST(RecognitionTemplate, PrintedForm) {
    Recognition_Template t = three_stage_template();
    std::ostringstream os;
    os << t;
    EXPECT_EQ(os.str(), "[template, model: face.face.y0-yp18-25-N, ARG_2, reflected: true ]\n");

    t.argument = Template_Argument(9);
    std::ostringstream partial;
    // The argument's text is made while printing, after the model has gone out, so the part before
    // it is already in the stream when the error comes.
    EXPECT_EQ(code_of([&] { partial << t; }), ERR_UNIMPLEMENTED);
    EXPECT_EQ(partial.str(), "[template, model: face.face.y0-yp18-25-N, ");
}

TEST(RecognitionTemplate, DataFormReadsWithTheGeneratorsReader) {
    // The process id keeps test runs at the same time out of each other's directory.
    std::string const dir =
        (std::filesystem::temp_directory_path() / ("vmk_template_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    {
        // The writer is closed before the script starts, so the script sees the whole file.
        IO::File_Writer w((dir + "/template.data").c_str());
        write_dictionary(three_stage_template().to_data_dictionary(), w);
        w.close();
    }
    // The unnamed stream closes at the end of the statement, which flushes it before the command
    // runs. Bytes are in hex here: 36 is 24 and 255 is ff.
    std::ofstream(dir + "/expected.json")
        << R"({"model": "face.face.y0-yp18-25-N", "is_reflected": 1, "argument": 2,
              "precodes": [["01020324", "00ff"], ["", "07"], ["09", ""]]})";
    std::string const command = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/recognition.py template " +
                                dir + "/template.data " + dir + "/expected.json";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // Reached also after a failed comparison, since EXPECT goes on.
    std::filesystem::remove_all(dir);
}

TEST(RecognitionTypes, TextForms) {
    EXPECT_EQ(to_string(ARG_NONE), "ARG_NONE");
    EXPECT_EQ(to_string(ARG_EITHER), "ARG_EITHER");
    EXPECT_EQ(to_index(ARG_1), 0);
    EXPECT_EQ(to_index(ARG_2), 1);
    // ARG_EITHER shares index 0 with ARG_1; ARG_NONE has no index and fails below.
    EXPECT_EQ(to_index(ARG_EITHER), 0);
    // The position in this list is the enumerator's value, so one loop checks both directions.
    char const* const types[] = {"none", "custom", "frontal_22_b", "multi_pose4", "fast_multi_pose4"};
    for (int t = 0; t < 5; ++t) {
        EXPECT_EQ(to_string(Recognition_Template_Type(t)), types[t]);
        EXPECT_EQ(from_string(types[t]), t);
    }
    // A plain int picks the overload for yaw categories, whose texts here are four characters
    // wide, padded with blanks.
    EXPECT_EQ(to_string(2), "Y0  ");
    EXPECT_EQ(to_string(0), "Y-30");
    EXPECT_EQ(to_string(4), "Y+30");
    // Neighbouring ranges meet at -12: category 1 ends where category 2 begins.
    EXPECT_EQ(yaw_range_from_category(1), std::make_pair(-24.0f, -12.0f));
    EXPECT_EQ(yaw_range_from_category(2), std::make_pair(-12.0f, 12.0f));

    struct failing_t {
        char const* what;
        std::function<void()> call;
        char const* function;
    };
    // Values just outside each range, and texts that differ from a valid one by a capital or a
    // blank, so the match has to be exact.
    failing_t const failing[] = {
        {"argument 4", [] { to_string(Template_Argument(4)); }, "to_string()"},
        {"argument -1", [] { to_string(Template_Argument(-1)); }, "to_string()"},
        {"index of ARG_NONE", [] { to_index(ARG_NONE); }, "to_index()"},
        {"index of 4", [] { to_index(Template_Argument(4)); }, "to_index()"},
        {"type 5", [] { to_string(Recognition_Template_Type(5)); }, "to_string()"},
        {"a capital letter", [] { from_string("Frontal_22_b"); }, "from_string()"},
        {"a trailing blank", [] { from_string("none "); }, "from_string()"},
        {"yaw category 5", [] { to_string(5); }, "to_string()"},
        {"yaw range -1", [] { yaw_range_from_category(-1); }, "yaw_range_from_category()"},
    };
    for (failing_t const& f : failing) {
        try {
            f.call();
            ADD_FAILURE() << f.what << " did not fail";
        } catch (Exception const& e) {
            // The message must name the raising function and its source path. The path is compared
            // without its extension, so it does not matter whether the header or the source file
            // raises.
            EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED) << f.what;
            std::string const text = e.what();
            EXPECT_NE(text.find(f.function), std::string::npos) << text;
            EXPECT_NE(text.find("production/core/recognition/recognition-types"), std::string::npos) << text;
        }
    }
}

} // namespace
