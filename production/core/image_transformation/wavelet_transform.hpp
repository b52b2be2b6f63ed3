#pragma once

// The 4-tap wavelet transform of a float image: two or three levels of four sub-bands, critically sampled
// (every level at half the resolution of the one before) or overcomplete (undecimated). Detection reads
// its bands as features and the template extractor builds one per aligned face.
//
// Bands keep absolute coordinates of their own grid. An undecimated band lives on its input's grid; a
// critically sampled band on the half-resolution grid, where position k stands for input position 2k. For
// an input x range x0..x1 (y alike) the bands cover
//   critically sampled            ceil((x0 + 1) / 2) .. floor((x1 - 2) / 2)
//   undecimated                   x0 + 1 .. x1 - 2
//   undecimated, taps two apart   x0 + 2 .. x1 - 4
// Only positions whose four taps lie inside the input are produced; the border is never extended. An
// input too small for the taps gives empty bands (no storage, width or height 0). Gains are unnormalised:
// 8 per axis for the low pass, 0 for the high pass.
//
// Bands share storage when copied; a re-fill resizes bands in place, reusing a buffer that is large
// enough. A transform has no lock: fill and read it from one thread at a time.

#include <array>
#include <iosfwd>
#include <string>

#include "core/image_transformation/filter/filter.hpp"
#include "core/image_transformation/wavelets.hpp"
#include "core/types/matrix.hpp"

// The first letter names the filter along y (down the rows), the second the filter along x.
struct Wavelet_Level {
    Float_Matrix hh;
    Float_Matrix hl;
    Float_Matrix lh;
    Float_Matrix ll; // the next level is computed from it
};

class Wavelet_Transform {
  public:
    Wavelet_Transform();
    virtual ~Wavelet_Transform();
    Wavelet_Transform(Wavelet_Transform const&) = default;
    Wavelet_Transform& operator=(Wavelet_Transform const&) = default;

    // Fills the transform with SYMMETRIC_4_4 (whatever the type says; the type is stored). wavelet_type
    // and sampling are stored first. "critical_sampling" takes 2 or 3 levels, the overcomplete kinds two
    // whatever the count; any other kind or count fails with ERR_UNIMPLEMENTED in "create".
    void create(Float_Matrix const& image, int wavelet_type, int sampling, int level_count);
    // The same bands through general Filter objects (x pass first, so sums may differ in the last bits),
    // always two levels; "none", "critical_sampling" and "l2_overcomplete" only.
    void create_using_reference(Float_Matrix const& image, int wavelet_type, int sampling);
    // Levels 1 and 2 from a legacy wavelet file: a sampling code byte (0 critical, 1 l2-overcomplete, 2
    // full-overcomplete) and eight legacy float matrices, level 1 ll, lh, hl, hh, then level 2. A code
    // above 2 fails with ERR_UNIMPLEMENTED before anything changes; a short or oversized file fails with
    // ERR_READ_ERROR, leaving what was read assigned. The file is closed on every path.
    void legacy_create_from_file(std::string const& path);
    // True once filled with anything but "none": level 1 hh has a width and height of at least 0.
    bool is_valid() const;

    int wavelet_type = SYMMETRIC_4_4;
    int sampling = SAMPLING_NONE;
    int num_levels = 2;
    std::array<Wavelet_Level, 3> levels;

  protected:
    // A fresh value for num_levels and all twelve bands, releasing the old storage.
    void reset(int level_count);
    // A two-level fill drops a third level left from an earlier fill, so no reader sees its bands.
    void keep_two_levels();
};

std::ostream& operator<<(std::ostream& os, Wavelet_Transform const& transform);

// One critically sampled SYMMETRIC_4_4 level: rows first (decimating at once), then columns. Its three
// passes are parallel over rows.
void critically_sampled_4_4(Float_Matrix const& input, Wavelet_Level& out);
// One undecimated level.
void overcomplete_4_4(Float_Matrix const& input, Wavelet_Level& out);
// One undecimated level whose taps lie two samples apart (positions p - 2, p, p + 2, p + 4), computed as
// the undecimated level of each parity component, interleaved.
void overcomplete_4_4_dilated(Float_Matrix const& input, Wavelet_Level& out);
// Merges four half-resolution components into out: a even rows and columns, b odd rows and even columns,
// c even rows and odd columns, d odd rows and columns. out is resized to the region they span.
void interleave_polyphase(Float_Matrix const& a, Float_Matrix const& b, Float_Matrix const& c,
                          Float_Matrix const& d, Float_Matrix& out);
// Keeps the even-x, even-y samples of each band: in out's own blocks when nothing else holds them, else in
// new matrices, so that no copy of out sees the change. Of an overcomplete_4_4 level it gives exactly
// critically_sampled_4_4 of the same input. in and out may be the same level.
void decimate_level(Wavelet_Level const& in, Wavelet_Level& out);
void overcomplete_using_filters(Float_Matrix const& input, Filter const& lpf, Filter const& hpf,
                                Wavelet_Level& out);
void critically_sampled_using_filters(Float_Matrix const& input, Filter lpf, Filter hpf, Wavelet_Level& out);
// destination(i, j) = source(2i + y_parity, 2j + x_parity) over the destination's ranges (row, column).
void extract_polyphase(Float_Matrix const& source, Float_Matrix const& destination, int x_parity,
                       int y_parity);
