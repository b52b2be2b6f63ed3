#pragma once

// Convex polygons as vertex lists: the area, the ordering of vertices by angle about their centroid, and
// the intersection of two convex polygons, which pose determination and tracking measure overlaps with.
// Points are compared with small tolerances so that shared vertices and vertices on an edge count once.

#include <vector>

#include "core/types/rect.hpp"

namespace polygon {

using point_t = Point_Generic<float>;

// A vertex and its angle about the centroid of its polygon.
struct point_with_angle_t {
    point_t point;
    float angle = 0.0f;
};

// True when a's angle is strictly greater than b's.
bool greater_angle(point_with_angle_t const& a, point_with_angle_t const& b);

// |sum over the closed list of x_k y_k+1 - y_k x_k+1| / 2; 0 for fewer than three points.
float area(std::vector<point_t> const& points);

// Orders the points by atan2 about their centroid, largest angle first (a point within 1e-5 of the
// centroid in both coordinates takes angle 0). Fewer than three points are left as they are.
void sort_by_angle(std::vector<point_t>& points);

// The intersection of two convex polygons, ordered by angle: shared vertices (closer than 1e-6) once,
// the other vertices of each inside the other (tolerance 0.001), and the crossings of their edges (segment
// parameters within [-1e-5, 1 + 1e-5]; nearly parallel edges give none). Empty when they do not overlap.
std::vector<point_t> intersection(std::vector<point_t> const& a, std::vector<point_t> const& b);

} // namespace polygon
