#pragma once
// What the processor offers beyond the baseline the libraries are compiled for, asked once per process:
// the vector paths compiled for AVX2 (and fused multiply-add) run only where these say yes.

inline bool cpu_has_avx2() {
    static bool const available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

inline bool cpu_has_fma() {
    static bool const available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return available;
}
