// Gives the shared precompiled header of the benchmarks a target to be built for.
