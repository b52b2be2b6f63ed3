// The rows a benchmark adds to the table of bench/run.sh, declared beside the benchmarks they compare.
//
//   VL_BENCH_ROW("photos, level 0", "BM_PhotosSession/0/*", "BM_PhotosRawStatement/0/*", "time", "within 1.5")
//
// row        the row's label; a row whose names hold "*" stands for every result that matches, and the
//            part matched is appended to the label
// ours       the name of our benchmark's result as Google Benchmark reports it (without "/repeats:N");
//            "*" matches any text, and the same text then takes the place of the reference's "*"
// reference  the result it is compared with, run beside it in the same program (or by its script); ""
//            when there is none, and the row shows our figure alone
// measure    "time": the real time of an iteration (lower is better); a counter's name such as
//            "items_per_second" (higher is better); a counter's name after "-" when lower is better;
//            "A:B" compares our measure A with the reference's measure B (a counter whose name holds
//            the word "ms" or "us", such as "row_ms_limit", compared with "time" is read in that unit)
// goal       "within X": ours takes at most X times the reference's measure; "at least X": ours is at
//            least X times as good as the reference; "" when the benchmark's purpose set none
//
// The table's ratio is always oriented so that above 1 is better for us: the reference's time over ours,
// our rate over the reference's.
//
//   VL_BENCH_SCRIPT("http_server_wrk.sh")
//
// runs a script of bench/ after the program's own benchmarks, as "sh SCRIPT BUILD_DIR SECONDS", with
// VL_BENCH_FIGURES naming a file to which it appends lines "NAME MEASURE VALUE"; rows name those results
// like any other.
//
//   VL_BENCH_ARGS("sh {src}/tools/make_photo.sh {tmp}/photo.jpg", "{tmp}/photo.jpg")
//
// a command that prepares the program's input and the arguments that the program then takes before the
// runner's options ({src}: the source tree, {tmp}: a folder removed after the run).
//
//   VL_BENCH_PINNED();
//
// the program measures one thread: the runner pins it to one core (the least busy one when it starts).
//
//   VL_BENCH_QUICK_ENV("VL_IMPORT_BENCH_COUNT=40 VL_IMPORT_BENCH_PHOTOS={tmp}/photos")
//
// environment assignments for a --quick run only, for a program whose input takes long to make.
//
// The declarations are kept as text in a section of the executable of their own ("vl_bench_rows"), so that
// the runner reads them from the file (objcopy) without starting the program; they cost nothing at run time.
#pragma once

#define VL_BENCH_ROWS_CAT2(a, b) a##b
#define VL_BENCH_ROWS_CAT(a, b) VL_BENCH_ROWS_CAT2(a, b)
#define VL_BENCH_ROWS_TEXT2(a) #a
#define VL_BENCH_ROWS_TEXT(a) VL_BENCH_ROWS_TEXT2(a)
// Each record starts with its line, by which the runner puts the rows back in their order in the source
// (the linker need not keep it).
#define VL_BENCH_ROWS_RECORD(text)                                                                           \
    [[gnu::used, gnu::section("vl_bench_rows")]] static char const VL_BENCH_ROWS_CAT(                          \
        vl_bench_row_, __LINE__)[] = VL_BENCH_ROWS_TEXT(__LINE__) "\t" text

#define VL_BENCH_ROW(row, ours, reference, measure, goal)                                                    \
    VL_BENCH_ROWS_RECORD("row\t" row "\t" ours "\t" reference "\t" measure "\t" goal "\n")
#define VL_BENCH_SCRIPT(script) VL_BENCH_ROWS_RECORD("script\t" script "\n")
#define VL_BENCH_ARGS(prepare, args) VL_BENCH_ROWS_RECORD("args\t" prepare "\t" args "\n")
#define VL_BENCH_PINNED() VL_BENCH_ROWS_RECORD("pin\n")
#define VL_BENCH_QUICK_ENV(assignments) VL_BENCH_ROWS_RECORD("quick_env\t" assignments "\n")
