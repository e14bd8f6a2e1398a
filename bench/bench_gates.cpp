// Bootstrapped gates per parameter set, single thread: median time of one
// AND, XOR, MUX and MAJORITY, of bootstrap-key generation, and the key size.
//
// Throughput: ANDs per second on one thread and on every core, one evaluator
// per thread sharing one bootstrap key, both rates measured in the same run
// (single, all, single again), with the efficiency all / (threads * single).
// Threads take operations from a shared count, as a circuit's scheduler does,
// and a register-only control measured the same way shows what the host
// itself gives that many threads.
// The key-stream benchmark runs the blind-rotation external product alone
// the same way, once cycling through every key (the gate's stream) and once
// through a few keys that stay in the core's cache: the gap between their
// efficiencies is what the shared memory path costs.
#include <benchmark/benchmark.h>
#include <sched.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "boolgate/bootstrap_key.h"
#include "boolgate/decryptor.h"
#include "boolgate/encryptor.h"
#include "boolgate/evaluator.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"
#include "boolgate/serialization.h"
#include "core/rgsw/blindrot/gadget_kernels.h"
#include "core/rgsw/blindrot/keys.h"
#include "ring/ring.h"
#include "utils/cpu.h"

namespace zb = zelkfhe::boolgate;

namespace {

struct Setup {
  zb::Parameters params;
  zb::SecretKey sk;
  std::shared_ptr<const zb::BootstrapKey> bsk;
  std::unique_ptr<zb::Encryptor> enc;
  std::unique_ptr<zb::Evaluator> eval;
};

Setup& setup(int set) {
  static std::unique_ptr<Setup> s[3];
  static std::once_flag once[3];
  std::call_once(once[set], [set] {
    auto x = std::make_unique<Setup>();
    x->params = zb::NewParametersFromLiteral(zb::ParametersLiteralFromSet(set));
    zb::KeyGenerator kgen(x->params);
    x->sk = kgen.GenSecretKey();
    x->bsk = kgen.GenBootstrapKey(x->sk);
    x->enc = std::make_unique<zb::Encryptor>(x->params, x->sk);
    x->eval = zb::NewEvaluator(x->params, x->bsk);
    s[set] = std::move(x);
  });
  return *s[set];
}

enum class G { AND, XOR, MUX, MAJORITY };

void BM_Gate(benchmark::State& state, int set, G g) {
  Setup& s = setup(set);
  const zb::Ciphertext a = s.enc->Encrypt(true), b = s.enc->Encrypt(false), c = s.enc->Encrypt(true);
  zb::Ciphertext out = s.eval->NewCiphertext();
  for (auto _ : state) {
    switch (g) {
      case G::AND:
        s.eval->AND(a, b, out);
        break;
      case G::XOR:
        s.eval->XOR(a, b, out);
        break;
      case G::MUX:
        s.eval->MUX(a, b, c, out);
        break;
      case G::MAJORITY:
        s.eval->MAJORITY(a, b, c, out);
        break;
    }
    benchmark::DoNotOptimize(out);
  }
}

// AND with the kernels forced to a lower SIMD level.
void BM_ANDAtLevel(benchmark::State& state, int set, zelkfhe::utils::SimdLevel lvl) {
  Setup& s = setup(set);
  const zelkfhe::utils::SimdLevel saved = zelkfhe::utils::ActiveSimdLevel();
  if (zelkfhe::utils::SetSimdLevel(lvl) != lvl) {
    zelkfhe::utils::SetSimdLevel(saved);
    state.SkipWithError("SIMD level not available");
    return;
  }
  const zb::Ciphertext a = s.enc->Encrypt(true), b = s.enc->Encrypt(false);
  zb::Ciphertext out = s.eval->NewCiphertext();
  for (auto _ : state) {
    s.eval->AND(a, b, out);
    benchmark::DoNotOptimize(out);
  }
  zelkfhe::utils::SetSimdLevel(saved);
}

void BM_BootstrapKeyGen(benchmark::State& state, int set) {
  Setup& s = setup(set);
  zb::KeyGenerator kgen(s.params);
  int64_t bytes = 0;
  std::shared_ptr<const zb::BootstrapKey> last;
  for (auto _ : state) {
    auto bsk = kgen.GenBootstrapKey(s.sk);
    bytes = bsk->SizeInBytes();
    benchmark::DoNotOptimize(bsk);
    last = bsk;
  }
  // Serialized sizes, outside the timing: the full form and the compressed
  // one (masks as seeds).
  state.counters["key_bytes"] = static_cast<double>(bytes);
  state.counters["file_bytes"] = static_cast<double>(zb::MarshalBinary(*last).size());
  state.counters["compressed_bytes"] = static_cast<double>(zb::MarshalBinaryCompressed(*last).size());
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Rate {
  double perSecond;   // operations per second of wall time
  double cpuPerOp;    // CPU seconds per operation, mean over the operations
};

// Runs work(thread, i) `total` times on `threads` threads started together;
// each thread takes the next operation when it finishes one, so a thread the
// host runs slower takes fewer and the wall time ends with the last
// operation, not with the slowest thread's share.
Rate rate(int threads, int total, const std::function<void(int, int)>& work) {
  std::atomic<int> ready{0}, next{0};
  std::atomic<bool> go{false};
  std::vector<double> cpu(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      ready++;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const double c0 = threadCpuSeconds();
      for (int i = next++; i < total; i = next++) work(t, i);
      cpu[static_cast<size_t>(t)] = threadCpuSeconds() - c0;
    });
  while (ready.load() != threads) std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpuSum = 0;
  for (double c : cpu) cpuSum += c;
  return {static_cast<double>(total) / sec, cpuSum / static_cast<double>(total)};
}

// About a millisecond of vector multiplies and adds in registers, at the
// widest level the CPU has: no memory traffic and no shared state, but the
// same execution units as the transforms, kept as busy as a transform keeps
// them (eight independent multiply chains fill the multiply pipes, four add
// chains the rest), so its scaling is what the host gives that many threads
// of such work at once (physical cores shared between virtual ones, clock
// speed under load, other tenants).
#if defined(__x86_64__)
// gcc 12 reports the undefined-value placeholders inside the intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) uint64_t control512() {
  __m512i m0 = _mm512_set1_epi64(3), m1 = m0, m2 = m0, m3 = m0, m4 = m0, m5 = m0, m6 = m0, m7 = m0;
  __m512i a0 = m0, a1 = m0, a2 = m0, a3 = m0;
  const __m512i b = _mm512_set1_epi64(5);
  for (int i = 0; i < 400000; i++) {
    m0 = _mm512_mul_epu32(m0, b), m1 = _mm512_mul_epu32(m1, b), m2 = _mm512_mul_epu32(m2, b), m3 = _mm512_mul_epu32(m3, b);
    m4 = _mm512_mul_epu32(m4, b), m5 = _mm512_mul_epu32(m5, b), m6 = _mm512_mul_epu32(m6, b), m7 = _mm512_mul_epu32(m7, b);
    a0 = _mm512_add_epi64(a0, b), a1 = _mm512_add_epi64(a1, b), a2 = _mm512_add_epi64(a2, b), a3 = _mm512_add_epi64(a3, b);
    asm volatile("" : "+v"(m0), "+v"(m1), "+v"(m2), "+v"(m3), "+v"(m4), "+v"(m5), "+v"(m6), "+v"(m7));
    asm volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3));
  }
  __m512i s = _mm512_add_epi64(a0, a1);
  for (__m512i x : {a2, a3, m0, m1, m2, m3, m4, m5, m6, m7}) s = _mm512_add_epi64(s, x);
  return static_cast<uint64_t>(_mm512_reduce_add_epi64(s));
}

__attribute__((target("avx2"))) uint64_t control256() {
  __m256i m0 = _mm256_set1_epi64x(3), m1 = m0, m2 = m0, m3 = m0, m4 = m0, m5 = m0, m6 = m0, m7 = m0;
  __m256i a0 = m0, a1 = m0, a2 = m0, a3 = m0;
  const __m256i b = _mm256_set1_epi64x(5);
  for (int i = 0; i < 400000; i++) {
    m0 = _mm256_mul_epu32(m0, b), m1 = _mm256_mul_epu32(m1, b), m2 = _mm256_mul_epu32(m2, b), m3 = _mm256_mul_epu32(m3, b);
    m4 = _mm256_mul_epu32(m4, b), m5 = _mm256_mul_epu32(m5, b), m6 = _mm256_mul_epu32(m6, b), m7 = _mm256_mul_epu32(m7, b);
    a0 = _mm256_add_epi64(a0, b), a1 = _mm256_add_epi64(a1, b), a2 = _mm256_add_epi64(a2, b), a3 = _mm256_add_epi64(a3, b);
    asm volatile("" : "+x"(m0), "+x"(m1), "+x"(m2), "+x"(m3), "+x"(m4), "+x"(m5), "+x"(m6), "+x"(m7));
    asm volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3));
  }
  __m256i s = _mm256_add_epi64(a0, a1);
  for (__m256i x : {a2, a3, m0, m1, m2, m3, m4, m5, m6, m7}) s = _mm256_add_epi64(s, x);
  alignas(32) uint64_t r[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(r), s);
  return r[0] + r[1] + r[2] + r[3];
}
#pragma GCC diagnostic pop
#endif

void hostControl(int, int) {
  uint64_t x = 1;
#if defined(__x86_64__)
  static const int level = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
  if (level == 2) {
    x = control512();
  } else if (level == 1) {
    x = control256();
  } else
#endif
  {
    for (int i = 0; i < 1000000; i++) {
      x = x * 3 + 1;
      asm volatile("" : "+r"(x));
    }
  }
  benchmark::DoNotOptimize(x);
}

struct Scaling {
  int threads;
  double single, singleCpu, all, allCpu;  // rates per second, CPU seconds per operation
  double efficiency() const { return all / (threads * single); }
};

// Single-thread rate (mean of one run before and one after) and the rate on
// `threads` threads; perThread operations per thread.
Scaling scaling(int threads, int perThread, const std::function<void(int, int)>& work) {
  const Rate s0 = rate(1, perThread, work);
  const Rate all = rate(threads, threads * perThread, work);
  const Rate s1 = rate(1, perThread, work);
  return {threads, (s0.perSecond + s1.perSecond) / 2, (s0.cpuPerOp + s1.cpuPerOp) / 2, all.perSecond, all.cpuPerOp};
}

// The efficiency compares wall-clock rates (all / (threads * single));
// cpu_efficiency compares the CPU time per operation, which a busy host's
// scheduling does not inflate but shared caches, memory bandwidth and clock
// speed do. host_efficiency is the same wall-clock ratio for the register-only
// control measured right after, and vs_host = efficiency / host_efficiency:
// the part of the loss that is the work's own.
void reportScaling(benchmark::State& state, int threads, int perThread, const std::function<void(int, int)>& work,
                   const char* unit) {
  Scaling w{}, h{};
  for (auto _ : state) {
    w = scaling(threads, perThread, work);
    h = scaling(threads, 200, hostControl);
  }
  state.counters["threads"] = threads;
  state.counters[std::string("1T_") + unit] = w.single;
  state.counters[std::string("allT_") + unit] = w.all;
  state.counters["efficiency"] = w.efficiency();
  state.counters["1T_cpu_us"] = 1e6 * w.singleCpu;
  state.counters["allT_cpu_us"] = 1e6 * w.allCpu;
  state.counters["cpu_efficiency"] = w.singleCpu / w.allCpu;
  state.counters["host_efficiency"] = h.efficiency();
  state.counters["vs_host"] = w.efficiency() / h.efficiency();
}

// The CPUs this process may run on (taskset, cgroups), not those of the host.
int allThreads() { return zelkfhe::utils::AvailableCPUs(); }

void BM_Throughput(benchmark::State& state, int set) {
  Setup& s = setup(set);
  const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : allThreads();
  struct PerThread {
    std::unique_ptr<zb::Evaluator> eval;
    zb::Ciphertext a, b, out;
  };
  std::vector<PerThread> pt(static_cast<size_t>(threads));
  for (auto& p : pt) {
    p.eval = zb::NewEvaluator(s.params, s.bsk);
    p.a = s.enc->Encrypt(true);
    p.b = s.enc->Encrypt(false);
    p.out = p.eval->NewCiphertext();
    p.eval->AND(p.a, p.b, p.out);  // key caches resolved before timing
  }
  // Enough operations per thread that the last one to finish adds little to
  // the wall time (a set-1 gate takes about 0.2 s); ZK_GATES_PER_THREAD sets
  // it for long runs (a few hundred per thread on a busy host).
  const char* env = std::getenv("ZK_GATES_PER_THREAD");
  const int count = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : set == 1 ? 8 : 24;
  reportScaling(state, threads, count, [&](int t, int) {
    PerThread& p = pt[static_cast<size_t>(t)];
    p.eval->AND(p.a, p.b, p.out);
  }, "gates_per_s");
}

// The external product of the gate's blind rotation on its own, over keys
// 0 .. keys-1 in turn.
void BM_KeyStream(benchmark::State& state, int keys) {
  Setup& s = setup(0);
  auto mem = std::dynamic_pointer_cast<const zelkfhe::blindrot::MemBlindRotationEvaluationKeySet>(s.bsk->BRK);
  if (!mem) {
    state.SkipWithError("no in-memory key set");
    return;
  }
  const int threads = allThreads();
  struct PerThread {
    std::unique_ptr<zelkfhe::blindrot::GadgetKernels> k;
    std::vector<uint64_t> c0, c1;
  };
  std::vector<PerThread> pt(static_cast<size_t>(threads));
  const auto& sub = s.params.ParamsBR().RingQ().SubRings()[0];
  const zelkfhe::blindrot::PackedRGSWKeys* pk = mem->Packed(sub->Modulus);
  if (!pk) {
    state.SkipWithError("keys not packed");
    return;
  }
  const int nKeys = std::min(keys, static_cast<int>(mem->BlindRotationKeys.size()));
  for (auto& p : pt) {
    p.k = std::make_unique<zelkfhe::blindrot::GadgetKernels>(sub);
    p.c0.assign(static_cast<size_t>(sub->N), 1);
    p.c1.assign(static_cast<size_t>(sub->N), 2);
  }
  reportScaling(state, threads, 4096, [&](int t, int i) {
    PerThread& p = pt[static_cast<size_t>(t)];
    p.k->ExternalProductPacked(p.c0, p.c1, *pk, (i * 37 + t * 11) % nKeys);
  }, "products_per_s");
  state.counters["key_MiB"] = static_cast<double>(nKeys) * pk->Rows() * pk->RowWords() * 4 / (1 << 20);
}

// The gate's two packed kernels alone on one thread: the external product
// cycling through every key (the gate's stream) and the automorphism key
// switch through the automorphism keys, both out of memory order.
void BM_PackedKernel(benchmark::State& state, bool automorphism) {
  Setup& s = setup(0);
  auto mem = std::dynamic_pointer_cast<const zelkfhe::blindrot::MemBlindRotationEvaluationKeySet>(s.bsk->BRK);
  const auto& sub = s.params.ParamsBR().RingQ().SubRings()[0];
  const zelkfhe::blindrot::PackedRGSWKeys* pk =
      !mem ? nullptr : automorphism ? mem->PackedAutomorphism(sub->Modulus) : mem->Packed(sub->Modulus);
  if (!pk) {
    state.SkipWithError("keys not packed");
    return;
  }
  const size_t n = static_cast<size_t>(sub->N);
  zelkfhe::blindrot::GadgetKernels k(sub);
  std::vector<uint64_t> c0(n), c1(n), index(n);
  for (size_t i = 0; i < n; i++) c0[i] = i * 7919 % sub->Modulus, c1[i] = i * 104729 % sub->Modulus;
  const auto perm = zelkfhe::ring::AutomorphismNTTIndex(sub->N, s.params.ParamsBR().NthRoot(),
                                                        s.params.ParamsBR().GaloisElement(3));
  std::copy(perm.begin(), perm.end(), index.begin());
  const int nKeys = static_cast<int>(automorphism ? mem->AutomorphismKeys.size() : mem->BlindRotationKeys.size());
  int key = 0;
  for (auto _ : state) {
    if (automorphism)
      k.KeySwitchThenPermutePacked(c0, c1, *pk, key, index);
    else
      k.ExternalProductPacked(c0, c1, *pk, key);
    key = (key + 239) % nKeys;  // not in memory order, as in the gate
  }
  benchmark::DoNotOptimize(c0.data());
}

void registerAll() {
  const char* names[3] = {"PN10QP27", "PN11QP54", "S128F64"};
  for (int set = 0; set < 3; set++) {
    const std::string n = names[set];
    for (auto [gname, g] : {std::pair<const char*, G>{"AND", G::AND}, {"XOR", G::XOR}, {"MUX", G::MUX},
                            {"MAJORITY", G::MAJORITY}})
      benchmark::RegisterBenchmark((n + "/" + gname).c_str(), BM_Gate, set, g)
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    for (auto [lname, lvl] : {std::pair<const char*, zelkfhe::utils::SimdLevel>{"scalar", zelkfhe::utils::SimdLevel::Scalar},
                              {"avx2", zelkfhe::utils::SimdLevel::AVX2}})
      benchmark::RegisterBenchmark((n + "/AND/" + lname).c_str(), BM_ANDAtLevel, set, lvl)
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark((n + "/BootstrapKeyGen").c_str(), BM_BootstrapKeyGen, set)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }
  // Throughput: on every core (argument 0) and, for the scaling curve, on a
  // given number of threads (select with --benchmark_filter).
  for (int set = 0; set < 3; set++)
    benchmark::RegisterBenchmark((std::string(names[set]) + "/AND/Throughput").c_str(), BM_Throughput, set)
        ->Arg(0)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  // The curve that scripts/plot_throughput.py draws: 1, 2, 4, ... threads up
  // to every CPU this process may use.
  for (int set : {0, 2}) {
    auto* b = benchmark::RegisterBenchmark((std::string(names[set]) + "/AND/ThroughputCurve").c_str(),
                                           BM_Throughput, set);
    for (int t = 1; t < allThreads(); t *= 2) b->Arg(t);
    b->Arg(allThreads())->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  for (bool aut : {false, true})
    benchmark::RegisterBenchmark(aut ? "PN10QP27/PackedAutomorphism" : "PN10QP27/PackedExternalProduct",
                                 BM_PackedKernel, aut)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  for (int keys : {8, 1 << 20})
    benchmark::RegisterBenchmark(("PN10QP27/KeyStream/" + std::string(keys == 8 ? "cached" : "all")).c_str(),
                                 BM_KeyStream, keys)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
