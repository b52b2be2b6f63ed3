/*
 * Computes the common part of two convex polygons in three passes: vertices they share, vertices
 * of one inside the other, and edge crossings. The points are collected in no useful order, so
 * sort_by_angle puts them into boundary order before they are returned, and area relies on such an
 * order. The same sort first runs on copies of both inputs, because the edge loops take
 * neighbouring vertices as edges.
 */
#include "core/detection/polygon.hpp"

#include <algorithm>
#include <cmath>

namespace polygon {

namespace {

// Mean of the vertices, which for a convex polygon lies inside it. The callers pass at least three
// points; an empty list would divide by zero.
point_t centroid(std::vector<point_t> const& points) {
    float x = 0.0f, y = 0.0f;
    for (point_t const& p : points)
        x += p.x, y += p.y;
    float const n = float(points.size());
    return {x / n, y / n};
}

float cross(point_t const& a, point_t const& b) {
    return a.x * b.y - a.y * b.x;
}
point_t minus(point_t const& a, point_t const& b) {
    return {a.x - b.x, a.y - b.y};
}

// Inside one of the triangles that the centroid forms with the polygon's edges, with a tolerance in the
// barycentric coordinates.
bool inside(point_t const& p, std::vector<point_t> const& poly, point_t const& c) {
    constexpr float tolerance = 0.001f;
    std::size_t const n = poly.size();
    for (std::size_t k = 0; k < n; ++k) {
        point_t const e1 = minus(poly[k], c);
        point_t const e2 = minus(poly[(k + 1) % n], c);
        float const det = cross(e1, e2);
        if (det == 0.0f) continue;
        point_t const d = minus(p, c);
        // Cramer's rule for d = u * e1 + v * e2; dividing by det cancels the winding direction.
        // With c at (0, 0), corners (2, 0) and (0, 2) and p at (0.5, 0.5), det is 4, u and v are
        // 0.25, and p is inside.
        float const u = cross(d, e2) / det;
        float const v = cross(e1, d) / det;
        if (u >= -tolerance && v >= -tolerance && u + v <= 1.0f + tolerance) return true;
    }
    return false;
}

} // namespace

bool greater_angle(point_with_angle_t const& a, point_with_angle_t const& b) {
    return a.angle > b.angle;
}

float area(std::vector<point_t> const& points) {
    if (points.size() < 3) return 0.0f;
    float sum = 0.0f;
    for (std::size_t k = 0; k < points.size(); ++k) {
        point_t const& p = points[k];
        point_t const& q = points[(k + 1) % points.size()];
        // The points (0, 0), (0, 2), (2, 2), (2, 0) sum to -8 and give area 4; the sign only tells
        // the winding.
        sum += p.x * q.y - p.y * q.x;
    }
    return std::fabs(sum * 0.5f);
}

void sort_by_angle(std::vector<point_t>& points) {
    if (points.size() < 3) return;
    point_t const c = centroid(points);
    std::vector<point_with_angle_t> ranked(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        float const dx = points[k].x - c.x, dy = points[k].y - c.y;
        ranked[k].point = points[k];
        ranked[k].angle = (std::fabs(dx) < 0.00001f && std::fabs(dy) < 0.00001f) ? 0.0f : std::atan2(dy, dx);
    }
    std::sort(ranked.begin(), ranked.end(), greater_angle);
    for (std::size_t k = 0; k < points.size(); ++k)
        points[k] = ranked[k].point;
}

std::vector<point_t> intersection(std::vector<point_t> const& a_in, std::vector<point_t> const& b_in) {
    if (a_in.size() < 3 || b_in.size() < 3) return {};
    std::vector<point_t> a = a_in, b = b_in;
    sort_by_angle(a);
    sort_by_angle(b);
    std::vector<point_t> result;
    // The flags pair each vertex with at most one partner and keep shared vertices out of the
    // inside tests, which would add them again.
    std::vector<char> a_shared(a.size(), 0), b_shared(b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j) {
            if (b_shared[j]) continue;
            float const dx = a[i].x - b[j].x, dy = a[i].y - b[j].y;
            if (dx * dx + dy * dy < 1e-12f) {
                a_shared[i] = b_shared[j] = 1;
                result.push_back(a[i]);
                break;
            }
        }
    point_t const ca = centroid(a), cb = centroid(b);
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!a_shared[i] && inside(a[i], b, cb)) result.push_back(a[i]);
    for (std::size_t j = 0; j < b.size(); ++j)
        if (!b_shared[j] && inside(b[j], a, ca)) result.push_back(b[j]);

    constexpr float parallel = 0.00001f, slack = 0.00001f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        point_t const a1 = a[i], da = minus(a[(i + 1) % a.size()], a1);
        for (std::size_t j = 0; j < b.size(); ++j) {
            point_t const b1 = b[j], db = minus(b[(j + 1) % b.size()], b1);
            float const det = cross(da, db);
            // Edges on the same line need no crossing: the ends of their common stretch are
            // vertices, which the passes above collect.
            if (std::fabs(det) <= parallel) continue;
            point_t const w = minus(b1, a1);
            // Solves a1 + t * da = b1 + u * db; taking the cross product with db or da leaves one
            // unknown.
            float const t = cross(w, db) / det;
            float const u = cross(w, da) / det;
            if (t >= -slack && t <= 1.0f + slack && u >= -slack && u <= 1.0f + slack)
                result.push_back({a1.x + t * da.x, a1.y + t * da.y});
        }
    }
    if (result.size() < 3) return {};
    sort_by_angle(result);
    return result;
}

} // namespace polygon
