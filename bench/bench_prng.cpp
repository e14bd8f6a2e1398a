// Throughput of the random sources and of the word-array serializers.
#include <benchmark/benchmark.h>

#include <vector>

#include "utils/buffer/buffer.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/writer.h"
#include "utils/sampling/prng.h"

using namespace zelkfhe;

// The generator is keyed once, before the loop, so only Read is timed.
static void BM_KeyedPRNGRead1024(benchmark::State& state) {
  std::vector<uint8_t> key(32, 7);
  auto prng = sampling::NewKeyedPRNG(key);
  std::vector<uint8_t> buf(1024);
  for (auto _ : state) {
    prng->Read(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  // Turns the iteration count into a bytes-per-second figure, at 1024 bytes per Read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_KeyedPRNGRead1024);

static void BM_ThreadSafePRNGRead1024(benchmark::State& state) {
  auto prng = sampling::NewThreadSafePRNG();
  std::vector<uint8_t> buf(1024);
  for (auto _ : state) {
    prng->Read(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_ThreadSafePRNGRead1024);

// Times a full round trip through one buffer allocated up front for 1024 words of 8 bytes. Reset
// starts each round, so that the words just written are the ones read back and earlier rounds do
// not pile up.
static void BM_WriteReadUint64Slice1024(benchmark::State& state) {
  std::vector<uint64_t> words(1024, 0x0123456789abcdefULL), back(1024);
  buffer::Buffer b = buffer::NewBufferSize(8 * 1024);
  for (auto _ : state) {
    b.Reset();
    buffer::WriteUint64Slice(b, words);
    buffer::ReadUint64Slice(b, back);
    benchmark::DoNotOptimize(back.data());
  }
  // Counts the 8192 bytes once per round, although they are both written and read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8 * 1024);
}
BENCHMARK(BM_WriteReadUint64Slice1024);
BENCHMARK_MAIN();
