// The first stage's chain (level-0 filter, two critically sampled wavelet levels, both normalisation
// kinds) against the model generator's numpy reference chain in tools/facegen, which the synthetic
// detection models are computed with: if the two drift apart, models that should fire stop firing.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/image_transformation/filter/filter_5.hpp"
#include "core/image_transformation/normalized_wavelet_transform.hpp"
#include "core/image_transformation/tests/npy.hpp"

namespace {

namespace fs = std::filesystem;
using Rect = Rect_Generic<int>;

// The margins by which the image pyramid enlarges level 0 for the standard 32 x 40 face window, and its
// edge fill: every sample outside the image repeats the nearest filtered one.
constexpr int window_width = 32;
constexpr int window_height = 40;

// Filters first and pads afterwards, so the border repeats filtered samples instead of filtering
// repeated ones. The result keeps the image's coordinates and simply starts at negative positions.
Float_Matrix level0_of(Float_Matrix const& image) {
    Float_Matrix filtered(image.get_rect());
    Filter_5(1).apply(image, filtered);
    // With the 32 x 40 window the margins are 29 left, 33 top, 32 right and 36 bottom. A 64 x 48
    // image at the origin becomes 125 x 117, starting at (-29, -33).
    int const left = window_width / 2 + 13, top = window_height / 2 + 13;
    int const right = window_width / 2 + 16, bottom = window_height / 2 + 16;
    Rect const r = image.get_rect();
    Float_Matrix out(Rect{r.x - left, r.y - top, r.width + left + right, r.height + top + bottom});
    for (int y = out.y_start(); y <= out.y_end(); ++y)
        for (int x = out.x_start(); x <= out.x_end(); ++x)
            out(y, x) = filtered(std::clamp(y, filtered.y_start(), filtered.y_end()),
                                 std::clamp(x, filtered.x_start(), filtered.x_end()));
    return out;
}

// Widening float to double is exact, so the comparison sees the computed bits. The origin goes to
// a text file because a .npy array has no place for it.
void save_band(std::string const& dir, std::ofstream& origins, std::string const& name,
               Float_Matrix const& m) {
    Matrix<double> wide(m.get_rect());
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            wide(y, x) = m(y, x);
    npy::save<double>(dir + "/" + name + ".npy", wide, "<f8");
    origins << name << " " << m.x_start() << " " << m.y_start() << "\n";
}

void save_level(std::string const& dir, std::ofstream& origins, std::string const& prefix,
                Wavelet_Level const& l, bool with_ll) {
    if (with_ll) save_band(dir, origins, prefix + "ll", l.ll);
    save_band(dir, origins, prefix + "lh", l.lh);
    save_band(dir, origins, prefix + "hl", l.hl);
    save_band(dir, origins, prefix + "hh", l.hh);
}

// Returns the raw status of std::system, which is 0 only if the command ran and exited with 0. The
// arguments are not quoted, so dir must contain no spaces.
int run(std::string const& mode, std::string const& dir) {
    std::string const command =
        "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/tests/library_chain.py " + mode + " " + dir;
    return std::system(command.c_str());
}

// The script's "inputs" run has to leave names.txt and one float64 array per name in root. The
// loop writes the bands of each image to a directory of that name, and the "compare" run then
// judges them.
TEST(ReferenceChain, AgreesWithTheModelGenerator) {
    std::string const root =
        (fs::temp_directory_path() / ("vmk_chain_" + std::to_string(::getpid()))).string();
    ASSERT_EQ(run("inputs", root), 0);
    std::ifstream names(root + "/names.txt");
    std::string name;
    int images = 0;
    while (names >> name) {
        std::string const input = root + "/" + name + ".npy";
        auto const [rows, columns] = npy::shape_of(input);
        Matrix<double> const pixels = npy::load_doubles(input, Rect{0, 0, columns, rows});
        Float_Matrix image(Rect{0, 0, columns, rows});
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x)
                image(y, x) = float(pixels(y, x));

        std::string const dir = root + "/" + name;
        fs::create_directories(dir);
        // Declared inside the loop so that it is flushed and closed before the comparison reads
        // it.
        std::ofstream origins(dir + "/origins.txt");
        Float_Matrix const level0 = level0_of(image);
        save_band(dir, origins, "level0", level0);
        Wavelet_Transform t;
        t.create(level0, SYMMETRIC_4_4, CRITICAL_SAMPLING, 2);
        save_level(dir, origins, "L1_", t.levels[0], true);
        save_level(dir, origins, "L2_", t.levels[1], true);
        // Both kinds are built from the same transform t, so a difference in only one of them
        // points to the normalisation.
        for (int kind : {1, 2}) {
            Normalized_Wavelet_Transform n;
            n.create_from(t, CRITICAL_SAMPLING, kind);
            std::string const prefix = "N" + std::to_string(kind) + "_";
            // Level 1's ll has no normalised form.
            save_level(dir, origins, prefix + "L1_", n.levels[0], false);
            save_level(dir, origins, prefix + "L2_", n.levels[1], true);
        }
        ++images;
    }
    // A missing or empty names.txt would skip the loop without an error; the count turns that into
    // a failure.
    EXPECT_GE(images, 9);
    EXPECT_EQ(run("compare", root), 0) << "the lines above name each band where the chains disagree";
    fs::remove_all(root);
}

} // namespace
