/*
 * Maps the integer codes of wavelet types and sampling kinds to printed names, filter taps and
 * grid exponents. The naming functions answer an unlisted code with a fallback text, while the
 * filter and resolution functions raise ERR_UNIMPLEMENTED, since no usable result exists for it.
 */
#include "core/image_transformation/wavelets.hpp"

#include "core/general/exception.hpp"

namespace {

Filter four_taps(float a, float b, float c, float d) {
    // The range -1 to 2 has to cover each offset written below. With four taps the centre lies
    // between samples 0 and 1.
    Filter f(-1, 2, UNSUPPORTED_OMIT, FILTER_BOTH);
    f[-1] = a;
    f[0] = b;
    f[1] = c;
    f[2] = d;
    return f;
}

} // namespace

char const* wavelet_type_name(int type) {
    switch (type) {
    case SYMMETRIC_4_4:
        return "SYMMETRIC_4_4";
    default:
        return "UNKNOWN";
    }
}

char const* sampling_kind_name(int sampling) {
    switch (sampling) {
    case SAMPLING_NONE:
        return "none";
    case CRITICAL_SAMPLING:
        return "critical_sampling";
    case L2_OVERCOMPLETE:
        return "l2_overcomplete";
    case FULL_OVERCOMPLETE:
        return "full_overcomplete";
    default:
        return "unknown";
    }
}

Filter get_lpf(int wavelet_type) {
    switch (wavelet_type) {
    case SYMMETRIC_4_4:
        return four_taps(1.0f, 3.0f, 3.0f, 1.0f);
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "unknown wavelet type");
    }
}

Filter get_hpf(int wavelet_type) {
    switch (wavelet_type) {
    case SYMMETRIC_4_4:
        // Antisymmetric taps that sum to 0: a constant stretch of value v gives -v - 3v + 3v + v =
        // 0. The low-pass taps sum to 8 instead.
        return four_taps(-1.0f, -3.0f, 3.0f, 1.0f);
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "unknown wavelet type");
    }
}

int get_resolution(int sampling, int level) {
    // Any int may arrive here from a model or a transform: switch over the number itself.
    switch (sampling) {
    case CRITICAL_SAMPLING:
        return level;
    case L2_OVERCOMPLETE:
        return 1;
    case FULL_OVERCOMPLETE:
        return 0;
    default:
        break;
    }
    // Messages name this line of the unit.
    raise_exception(ERR_UNIMPLEMENTED, "get_resolution", __FILE__, 72);
}
