#pragma once

// The wavelet types and sampling kinds that stage records, models, the wavelet pyramid and template
// parameter sets store as 32-bit integers, their printed names, and the general filters of a wavelet type.

#include "core/image_transformation/filter/filter.hpp"

enum Wavelet_Type {
    // Low-pass taps 1, 3, 3, 1 and high-pass taps -1, -3, 3, 1 at offsets -1, 0, 1, 2.
    SYMMETRIC_4_4 = 0,
};

enum Sampling_Kind {
    SAMPLING_NONE = 0,     // every band empty
    CRITICAL_SAMPLING = 1, // every level at half the resolution of the one before
    L2_OVERCOMPLETE = 2,   // level 1 critically sampled, level 2 undecimated
    FULL_OVERCOMPLETE = 3, // level 1 undecimated, level 2 undecimated with taps two samples apart
};

// "SYMMETRIC_4_4" for 0, "UNKNOWN" for any other value.
char const* wavelet_type_name(int type);
// "none", "critical_sampling", "l2_overcomplete", "full_overcomplete"; "unknown" for any other value.
char const* sampling_kind_name(int sampling);

// The grid exponent of a sub-band of the given level: one sample step is 2^result pixels of the image the
// transform was made from. Critical sampling gives the level itself, "l2_overcomplete" 1 and
// "full_overcomplete" 0; any other sampling raises ERR_UNIMPLEMENTED in "get_resolution".
int get_resolution(int sampling, int level);

// The low-pass and high-pass filters of a wavelet type: tap range -1..2, UNSUPPORTED_OMIT, FILTER_BOTH.
// ERR_UNIMPLEMENTED in "get_lpf" / "get_hpf" for a type other than SYMMETRIC_4_4.
Filter get_lpf(int wavelet_type);
Filter get_hpf(int wavelet_type);
