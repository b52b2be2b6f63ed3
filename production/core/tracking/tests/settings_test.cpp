// The tracking settings as the presets fill them: every cutoff row asks for the extended motion model and
// has a spare value of 0, and the tracker's copy keeps what it is given apart from that switch.

#include <string>

#include <gtest/gtest.h>

#include "core/detection/detection-types.hpp"
#include "core/tracking/tracker.hpp"

namespace {

TEST(Tracking_Settings, EveryCutoffRowAsksForTheExtendedModelWithNoSpareValue) {
    for (int row = 0; row <= 11; ++row) {
        Tracker::cutoff_params_t const cutoff = tracking_presets::cutoff_params(row);
        EXPECT_TRUE(cutoff.use_extended_motion_model) << "row " << row;
        EXPECT_EQ(cutoff.spare_value, 0.0f) << "row " << row;

        Tracker::settings_t settings;
        settings.cutoff_params = cutoff;
        Tracker const tracker(settings);
        EXPECT_FALSE(tracker.settings().cutoff_params.use_extended_motion_model) << "row " << row;
    }
}

TEST(Tracking_Settings, NoVisualInstancesIsKept) {
    Tracker::settings_t settings;
    settings.instance_params = tracking_presets::instance_params(6);
    settings.instance_params.num_visual_instances = 0;
    Tracker const tracker(settings);
    EXPECT_EQ(tracker.settings().instance_params.num_visual_instances, 0);
    EXPECT_EQ(tracker.settings().instance_params.min_scale_level, -4.0f);
    EXPECT_EQ(tracker.settings().instance_params.max_yaw, 180.0f);
}

} // namespace
