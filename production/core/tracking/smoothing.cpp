/*
 * Replaces the pose, scale and position of a track's windows by weighted averages over their
 * neighbours. smooth_track runs the channels that are not disabled; each copies its values out of
 * the objects, passes them to smooth_sequence with its kernel and writes the results back in
 * place. Neighbours are counted by place in track.objects, not by time. Kernel and radius must
 * come from the same channel, since the kernel is indexed from -radius to radius.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/tracking/lattice.hpp"
#include "core/types/quaternion.hpp"

namespace {

// A negative radius counts as 0.
int radius_of(Tracker::smoothing_channel_t const& channel) {
    return std::max(channel.radius, 0);
}

// The reference leads into the shared object, so a write is seen by its other holders too.
Tracked_Object& window_of(boost::shared_ptr<Lattice_Object> const& object) {
    return object->object.tracked_object;
}

} // namespace

Ranged_Array<float> make_smoothing_kernel(Tracker::smoothing_channel_t channel) {
    int const r = radius_of(channel);
    Ranged_Array<float> kernel(-r, r);
    // A single weight of 1 leaves a sequence as it is, and returning here avoids 0 / 0 in share.
    if (r == 0) {
        kernel[0] = 1.0f;
        return kernel;
    }
    float const a = channel.edge_weight;
    float const b = channel.centre_weight;
    for (int k = -r; k <= r; ++k) {
        float const share = static_cast<float>(std::abs(k)) / static_cast<float>(r);
        // The weights run from centre_weight at k = 0 to edge_weight at both ends. With r = 2,
        // centre 1 and edge 0, the weight at k = 1 is 0.5 for ramp 1 and about 0.29 for ramp 2.
        // The ramp must be positive, or the power of 0 at the centre is not 0.
        kernel[k] = b + (a - b) * std::pow(share, 1.0f / channel.ramp);
    }
    return kernel;
}

void smooth_sequence(Array<float>& values, Ranged_Array<float> const& kernel, int radius) {
    int const n = values.size();
    int const r = std::max(radius, 0);
    if (n == 0) return;
    // A separate buffer is needed because averaging in place would feed smoothed values into later
    // windows.
    Array<float> out(n);
    for (int i = 0; i < n; ++i) {
        // The window is cut short at the ends, and dividing by the weights in use makes up for it:
        // kernel 0.5, 1, 0.5 on 4, 1, 1 gives 4.5 / 1.5 = 3 first.
        int const lo = std::max(0, i - r);
        int const hi = std::min(n - 1, i + r);
        float sum = 0.0f;
        float weights = 0.0f;
        for (int j = lo; j <= hi; ++j) {
            sum += kernel[j - i] * values[j];
            weights += kernel[j - i];
        }
        // A window without weight has no average: the value stays.
        out[i] = weights != 0.0f ? sum / weights : values[i];
    }
    for (int i = 0; i < n; ++i)
        values[i] = out[i];
}

void smooth_pose(Lattice_Track& track, Tracker::smoothing_channel_t channel) {
    int const n = static_cast<int>(track.objects.size());
    Array<float> q[4] = {Array<float>(n), Array<float>(n), Array<float>(n), Array<float>(n)};
    int i = 0;
    for (auto it = track.objects.begin(); it != track.objects.end(); ++it, ++i) {
        Tracked_Object const& w = window_of(*it);
        // Quaternion components are averaged because angles jump where they wrap: the plain mean
        // of 179 and -179 degrees is 0.
        Quaternion const pose(w.yaw, w.pitch, w.roll);
        q[0][i] = pose.s;
        q[1][i] = pose.x;
        q[2][i] = pose.y;
        q[3][i] = pose.z;
    }
    Ranged_Array<float> const kernel = make_smoothing_kernel(channel);
    int const r = radius_of(channel);
    for (Array<float>& component : q)
        smooth_sequence(component, kernel, r);
    i = 0;
    for (auto it = track.objects.begin(); it != track.objects.end(); ++it, ++i) {
        Pose_Angles const angles = Quaternion(q[0][i], q[1][i], q[2][i], q[3][i]).to_angles();
        Tracked_Object& w = window_of(*it);
        w.yaw = angles.yaw;
        w.roll = angles.roll;
        // Pitch takes part in the average but is stored as 0, so its former value is lost.
        w.pitch = 0.0f;
    }
}

void smooth_track(Lattice_Track& track, Tracker::smoothing_params_t params) {
    int const n = static_cast<int>(track.objects.size());
    if (!params.pose_smoothing.disabled) smooth_pose(track, params.pose_smoothing);

    if (!params.scale_smoothing.disabled) {
        Ranged_Array<float> const kernel = make_smoothing_kernel(params.scale_smoothing);
        Array<float> levels(n);
        int i = 0;
        for (auto it = track.objects.begin(); it != track.objects.end(); ++it)
            levels[i++] = scale_level_of(window_of(*it).scale_factor);
        smooth_sequence(levels, kernel, radius_of(params.scale_smoothing));
        i = 0;
        for (auto it = track.objects.begin(); it != track.objects.end(); ++it)
            window_of(*it).scale_factor = std::pow(2.0f, 0.25f * levels[i++]);
    }

    if (!params.position_smoothing.disabled) {
        Ranged_Array<float> const kernel = make_smoothing_kernel(params.position_smoothing);
        Array<float> xs(n);
        Array<float> ys(n);
        int i = 0;
        for (auto it = track.objects.begin(); it != track.objects.end(); ++it, ++i) {
            xs[i] = window_of(*it).x;
            ys[i] = window_of(*it).y;
        }
        int const r = radius_of(params.position_smoothing);
        // x and y are smoothed apart with one shared kernel.
        smooth_sequence(xs, kernel, r);
        smooth_sequence(ys, kernel, r);
        i = 0;
        for (auto it = track.objects.begin(); it != track.objects.end(); ++it, ++i) {
            window_of(*it).x = xs[i];
            window_of(*it).y = ys[i];
        }
    }
}
