#pragma once

// Landmark alignment: the scale, angle and centre at which a face is cut out for a recognition template,
// from its landmarks L and the alignment record of the recognition model.
//
//   scale  = sqrt(spread(reference)) / sqrt(spread(L)) * scale factor, with the scale weights;
//   angle  = the weighted orthogonal Procrustes rotation (degrees, -180 to 180) between the normalised
//            landmarks and the normalised reference points, with the rotation weights, a reflection
//            excluded: landmarks that are the reference points turned by phi (x' = x cos phi - y sin phi,
//            y' = x sin phi + y cos phi), scaled and moved give phi;
//   centre = the landmarks' weighted centroid (centre weights) plus the record's offset turned by the
//            angle and divided by the scale.
// spread(P, w) is the weighted sum of squared distances from P's weighted centroid (not divided by the
// weights' sum). For the matrix steps a point p is the column vector (p.y, p.x).
//
// Sums run over the points in order in single precision. Degenerate inputs (coinciding points, weights
// summing to 0, equal singular values) give what the formulas give, non-numbers included; nothing is
// thrown. The caller gives L as many points as the record has reference points.

#include "core/recognition/models/recognition_model.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/matrix.hpp"
#include "core/types/rect.hpp"

using Point_List = Array_List<Point_Generic<float>>;
using Weight_List = Array_List<float>;

float alignment_scale(Point_List const& landmarks, landmark_alignment_t const& alignment);
float alignment_angle(Point_List const& landmarks, landmark_alignment_t const& alignment);
Point_Generic<float> alignment_center(Point_List const& landmarks, landmark_alignment_t const& alignment);

// (sum w x, sum w y) * (1 / sum w).
Point_Generic<float> weighted_centroid(Point_List const& points, Weight_List const& weights);
// sqrt(sum w ((a.x - x)^2 + (a.y - y)^2)).
float weighted_distance(Point_List const& points, Point_Generic<float> a, Weight_List const& weights);
// The points less their weighted centroid, divided by sqrt(spread): a new list in the same order.
Point_List normalize_points(Point_List const& points, Weight_List const& weights);

// out (a 2 x 2 matrix over rows and columns 0..1) = v(a) v(b)^T with v(p) = (p.y, p.x).
void outer_product(Point_Generic<float> a, Point_Generic<float> b, Float_Matrix const& out);

// H = U diag(sigma) V^T for a 2 x 2 H, closed-form: the eigenvectors of H^T H, ascending first, then
// descending when the first result does not reproduce H within a 400th of the sum of |H|'s entries. u
// and v become new 2 x 2 matrices and sigma a new array of two; returns the attempt that passed (0 or 1;
// 1 also when neither passed, whose outputs are then kept).
int svd_2x2(Float_Matrix const& h, Float_Matrix& u, Float_Matrix& v, Array<float>& sigma);

struct matrix_2x2d {
    double m[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
};
// The eigenvalues of s (each raised to 0 when negative), in the asked order, and unit eigenvectors as the
// columns of e; the identity when s is diagonal.
void eigen_2x2(matrix_2x2d const& s, bool ascending, double& lambda1, double& lambda2, matrix_2x2d& e);
// A vector perpendicular to (p, q): (-q / p, 1) when p != 0, else (1, -p / q) when q != 0; for (0, 0) the
// outputs keep their values.
void perpendicular(double p, double q, double& out0, double& out1);
// [[cos a, -sin a], [sin a, cos a]] for a = degrees in radians, in single precision.
Float_Matrix rotation_matrix(float degrees);
