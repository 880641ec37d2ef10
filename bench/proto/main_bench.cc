// The one main of the protocol benchmarks: every *_bench.cc of this
// directory only registers its benchmarks.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
