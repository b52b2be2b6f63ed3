// The reader of full_model.bin on the model generator's files (the ctest fixture "facegen_models"; the
// tests skip without FACEGEN_MODELS): every cut of a valid file fails cleanly, and what it returns are
// views into the mapping that stay valid as long as one handle to the mapping lives. Field-by-field
// agreement with the generator's own reader is checked by tools/detection_catalogue/tests/model_io_test.py.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/detection/models/model_io.hpp"
#include "core/general/exception.hpp"
#include "crafted_model_files.hpp"

namespace model_io_test_cases {

namespace {

std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

std::string probe_model(std::string const& object_name, std::string const& family) {
    return models_dir() + "/probe/detection/" + family + "/" + object_name + "/full_model.bin";
}

std::vector<char> file_bytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ModelIo : public ::testing::Test {
  protected:
    void SetUp() override {
        if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    }
};

// Cuts of a valid file at the given lengths: each must fail with ERR_IO_ERROR, never read past the end.
void expect_cuts_fail(std::string const& source, std::vector<std::size_t> const& lengths) {
    std::vector<char> const bytes = file_bytes(source);
    // Thousands of small files: in memory where the machine has a memory file system.
    std::string pattern =
        (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/model_io_cut_XXXXXX");
    char* path = pattern.data();
    int const fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (std::size_t length : lengths) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(length));
        }
        boost::shared_ptr<Mapped_Memory_Reader> handle;
        try {
            read_detection_model(handle, path);
            ADD_FAILURE() << source << " cut at " << length << " of " << bytes.size() << " bytes was read";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_IO_ERROR) << "cut at " << length << ": " << e.what();
        }
    }
    std::remove(path);
}

TEST_F(ModelIo, EveryCutOfAValidFileFailsCleanly) {
    // An always model is small enough to cut at every byte; length 0 cannot be mapped, every other cut
    // ends inside the header or inside a block.
    std::string const small = models_dir() + "/always/detection/multi_pose_face_landmark_detectors.3/"
                                             "left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2/full_model.bin";
    std::size_t const small_size = file_bytes(small).size();
    ASSERT_GT(small_size, 100u) << small;
    std::vector<std::size_t> every;
    for (std::size_t n = 0; n < small_size; ++n)
        every.push_back(n);
    expect_cuts_fail(small, every);

    // A probe model has every feature kind: every byte of its header, then every 61st of its data.
    std::string const probe =
        probe_model("left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2", "multi_pose_face_landmark_detectors.3");
    std::vector<char> const bytes = file_bytes(probe);
    {
        boost::shared_ptr<Mapped_Memory_Reader> handle;
        EXPECT_EQ(read_detection_model(handle, probe).features.size(), 4);
    }
    std::int32_t data_offset = 0;
    std::memcpy(&data_offset, bytes.data() + 4, 4);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n < bytes.size(); n += n < std::size_t(data_offset) ? 1 : 61)
        lengths.push_back(n);
    lengths.push_back(bytes.size() - 1);
    expect_cuts_fail(probe, lengths);
}

TEST_F(ModelIo, ResultViewsTheMappingForAsLongAsAHandleLives) {
    std::string const path = probe_model("head-y0-yi45-p0-pi45-r0-ri30.4a", "yaw_roll_face_detectors.3");
    boost::shared_ptr<Mapped_Memory_Reader> handle;
    model_io::detection_model_data_t model = read_detection_model(handle, path);
    ASSERT_TRUE(handle);
    ASSERT_EQ(model.features.size(), 5);
    ASSERT_EQ(model.log_likelihood_tables.size(), 5);

    unsigned char const* begin = handle->data();
    unsigned char const* end = begin + handle->length();
    auto inside = [&](void const* p) {
        return static_cast<unsigned char const*>(p) >= begin && static_cast<unsigned char const*>(p) < end;
    };
    int kinds_seen = 0;
    for (int s = 0; s < model.features.size(); ++s) {
        ASSERT_EQ(model.features[s].size(), model.log_likelihood_tables[s].size()) << "stage " << s + 1;
        for (int j = 0; j < model.features[s].size(); ++j) {
            model_io::detection_feature_t const& f = model.features[s][j];
            EXPECT_TRUE(f.weights.is_view());
            EXPECT_TRUE(inside(f.weights.data()));
            EXPECT_TRUE(f.coefficients.is_view());
            EXPECT_EQ(f.weights.size(), f.coefficients.size()) << "stage " << s + 1 << " feature " << j;
            if (f.quantizer_type == model_io::integer_tree_2_quantizer) {
                ++kinds_seen;
                EXPECT_TRUE(f.tree_nodes.is_view());
                EXPECT_EQ(f.projection.capacity(), -1);
                EXPECT_TRUE(inside(f.projection.data()));
            }
            auto const& table = model.log_likelihood_tables[s][j];
            Ranged_Array<float> const& cell = table(table.y_start(), table.x_start());
            EXPECT_TRUE(cell.is_view());
            EXPECT_TRUE(inside(cell.data()));
        }
    }
    EXPECT_GT(kinds_seen, 0) << "the probe preset has tree features in its later stages";

    // The model keeps a copy of the handle; the reader's own copy goes. The views still read the file.
    boost::shared_ptr<Mapped_Memory_Reader> kept = handle;
    handle.reset();
    float const first_weight = model.features[0][0].weights[0];
    EXPECT_EQ(first_weight, 1.0f);
    model_io::detection_feature_t copy = model.features[1][0];
    model = model_io::detection_model_data_t();
    EXPECT_TRUE(inside(copy.weights.data()));
    EXPECT_EQ(copy.weights.size(), copy.coefficients.size());
}

TEST_F(ModelIo, FailuresBeforeAndAfterTheMapping) {
    boost::shared_ptr<Mapped_Memory_Reader> handle;
    try {
        read_detection_model(handle, models_dir() + "/no such folder/full_model.bin");
        ADD_FAILURE() << "a missing file was read";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_FILE_NOT_FOUND) << e.what();
        EXPECT_FALSE(handle);
    }
    // A corrupt case with a wrong magic: the handle holds the rejected file's mapping.
    std::string const bad = models_dir() + "/corrupt/full_bad_magic/detection/yaw_roll_face_detectors.2/"
                                           "face-y0-yi60-p0-pi45-r0-ri30.3/full_model.bin";
    try {
        read_detection_model(handle, bad);
        ADD_FAILURE() << "a wrong magic was read";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_IO_ERROR) << e.what();
        EXPECT_NE(std::string(e.what()).find("in function read_detection_model()"), std::string::npos)
            << e.what();
        EXPECT_TRUE(handle);
    }
}

// Sizes formed from a file's ranges pass the signed 64-bit range: the reader refuses the file as it
// refuses any size beyond the file, instead of allocating for a wrapped size or a product that overflowed.
TEST(ModelIoSizes, ProductsBeyondSixtyFourBitsAreRefused) {
    struct crafted_case {
        char const* what;
        std::string bytes;
        char const* detail;
    };
    crafted_case const cases[] = {
        {"a table of 2054815662 x 2071624315 cells", crafted_model_files::full_model_with_oversized_table(),
         "log-likelihood table of 2054815662 x 2071624315 cells is beyond what the file holds"},
        {"a projection of 2^31 x 2^32 elements", crafted_model_files::full_model_with_oversized_projection(),
         "projection of more than 2^31 - 1 elements"},
    };
    std::string pattern =
        (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/model_io_XXXXXX");
    int const fd = mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    close(fd);
    for (crafted_case const& c : cases) {
        {
            std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
            out.write(c.bytes.data(), std::streamsize(c.bytes.size()));
        }
        boost::shared_ptr<Mapped_Memory_Reader> handle;
        try {
            read_detection_model(handle, pattern);
            ADD_FAILURE() << c.what << ": read";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_IO_ERROR) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << c.what << ": " << e.what();
        }
    }
    std::remove(pattern.c_str());
}

} // namespace

} // namespace model_io_test_cases
