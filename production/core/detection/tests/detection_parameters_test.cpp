// Search settings: the context defaults and the diagnostic printer.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/detection/detection_parameters.hpp"

namespace {

// These values are what a caller gets without setting anything, so a changed default alters
// searches elsewhere. Both speed-up passes are off, and no upper level is fixed until a region is
// matched to an image.
TEST(DetectionParameters, DefaultsSearchTheWholeImageWithArbitrationOnly) {
    detection_parameters_t const p;
    EXPECT_FALSE(p.search_region.has_region());
    EXPECT_EQ(p.search_region.start_level(), 0);
    EXPECT_EQ(p.search_region.get_lpo(), 4);
    EXPECT_EQ(p.search_region.end_level(), no_level_limit);
    EXPECT_EQ(p.adaptive_min_size, 0.0f);
    EXPECT_EQ(p.adaptive_max_size, 1.0f);
    EXPECT_EQ(p.pre_pose_threshold, 0.0f);
    EXPECT_EQ(p.num_threads, 0);
    EXPECT_EQ(p.tdsc_threshold, 3.0f);
    EXPECT_EQ(p.tdsc_levels, 5);
    EXPECT_EQ(p.c2f_levels, 1);
    EXPECT_EQ(p.c2f_radius, 8);
    EXPECT_FALSE(p.use_tdsc);
    EXPECT_FALSE(p.use_c2f);
    EXPECT_TRUE(p.use_arbitation);

    detection_parameters_t copy = p;
    // Changing the copy must leave the original without a region, since callers may start from one
    // set of settings and vary it.
    copy.search_region.set_region({1, 2, 3, 4});
    EXPECT_FALSE(p.search_region.has_region()) << "copies are independent";
}

TEST(DetectionParameters, PrintsAnXmlCommentLineByLine) {
    detection_parameters_t p;
    std::ostringstream region;
    // The region's own output is pasted into the expected text, so this test does not depend on
    // how a region is printed.
    region << p.search_region;
    std::ostringstream off;
    off << p;
    // With a pass switched off its numbers are left out. The whole text is compared, so a new line
    // in the printer means a change here.
    EXPECT_EQ(off.str(), " <!--\n"
                         "detection_parameters:\n"
                         "  search_region      : " +
                             region.str() +
                             "\n"
                             "  pre_pose_threshold : 0\n"
                             "  user_threshold     : 0\n"
                             "  use_arbitation     : true\n"
                             "  use c2f            : false\n"
                             "  use tdsc           : false\n"
                             " -->\n");
    p.use_c2f = p.use_tdsc = true;
    p.use_arbitation = false;
    p.pre_pose_threshold = -0.5f;
    p.user_threshold = 1.25f;
    std::ostringstream on;
    on << p;
    std::string const text = on.str();
    // The brackets hold c2f_levels / c2f_radius, here 1/8, and in the next check tdsc_threshold /
    // tdsc_levels, here 3/5. Searching with a line break at both ends matches the complete line.
    EXPECT_NE(text.find("\n  use c2f            : true (1/8)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  use tdsc           : true (3/5)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  use_arbitation     : false\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  pre_pose_threshold : -0.5\n  user_threshold     : 1.25\n"), std::string::npos)
        << text;
}

} // namespace
