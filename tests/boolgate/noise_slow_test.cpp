// Noise of the gate scheme, measured, modelled and checked (both sets):
//
//  - FreshPublicKeyXorFamily: XOR and XNOR of fresh public-key encryptions,
//    also of a ciphertext with itself; counts wrong results.
//  - FreshPublicKeyMajority: the same for MAJORITY of three.
//  - SwitchToZ2NMatchesModel / SumSpreadMatchesModel: the error of the switch
//    to Z_2N and the spread of the value blind rotation decides on, against
//    the model.
//  - NarrowedMarginMatchesModel: gates with a test polynomial whose boundary
//    is moved close to the input point fail at the rate the model predicts.
//  - FailureProbabilityTable: the per-gate failure probability for every
//    gate kind and input kind (printed; every entry must be below 2^-64).
//
// ZK_PK_GATES sets the gates per kind of the fresh public-key runs; ZK_NOISE_SAMPLES
// the number of measured gate outputs of the table.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "boolgate/noise.h"
#include "core/rgsw/blindrot/evaluator.h"
#include "core/rlwe/scale.h"

namespace zelkfhe::boolgate {
namespace {

using testing::GateKeys;
using testing::Keys;
using testing::Stat;
using testing::SwitchProbe;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

int workers() { return std::max(2, std::min(8, static_cast<int>(std::thread::hardware_concurrency()) / 2)); }

// Runs fn(evaluator, worker, i) for i < n on several threads, one evaluator each.
void parallelFor(const GateKeys& k, int n, const std::function<void(Evaluator&, int, int)>& fn) {
  const int w = workers();
  std::vector<std::thread> th;
  for (int t = 0; t < w; t++)
    th.emplace_back([&, t] {
      Evaluator ev(k.params, k.bsk);
      for (int i = t; i < n; i += w) fn(ev, t, i);
    });
  for (auto& x : th) x.join();
}

// The input noise of the three input kinds, in units of x.
struct InputNoise {
  Stat sk, pk, gate;
};

InputNoise measureInputs(const GateKeys& k, int encryptions, int gates) {
  InputNoise in;
  std::mt19937_64 rng(5);
  for (int i = 0; i < encryptions; i++) {
    const bool v = rng() & 1;
    in.sk.add(testing::PhaseErrorX(k, k.enc->Encrypt(v), v));
    in.pk.add(testing::PhaseErrorX(k, k.penc->Encrypt(v), v));
  }
  // Gate outputs: AND, XOR and MAJORITY of fresh encryptions.
  const Ciphertext bits[2] = {k.enc->Encrypt(false), k.enc->Encrypt(true)};
  std::vector<Stat> st(static_cast<size_t>(workers()));
  parallelFor(k, gates, [&](Evaluator& ev, int w, int i) {
    const bool a = i & 1, b = (i >> 1) & 1, c = (i >> 2) & 1;
    Ciphertext out;
    bool want = false;
    switch (i % 3) {
      case 0: out = ev.AND(bits[a], bits[b]), want = a && b; break;
      case 1: out = ev.XOR(bits[a], bits[b]), want = a != b; break;
      default: out = ev.MAJORITY(bits[a], bits[b], bits[c]), want = (a + b + c) >= 2; break;
    }
    st[static_cast<size_t>(w)].add(testing::PhaseErrorX(k, out, want));
  });
  for (const Stat& s : st) in.gate.merge(s);
  return in;
}

// A gate decides on x = Σ c_i·x_i plus the switch error; it fails when x
// crosses the boundary `margin` away from the point of its inputs.
// log2 of the two-sided Gaussian tail P(|Z| > z), also where erfc underflows.
double log2Tail(double z) {
  if (z < 30) return std::log2(std::erfc(z / std::sqrt(2.0)));
  return (-z * z / 2 - std::log(z * std::sqrt(M_PI / 2))) / std::log(2.0);
}

struct Model {
  double sigma, bias, margin;
  // Two-sided Gaussian tail beyond margin - |bias| (an upper bound).
  double z() const { return (margin - std::abs(bias)) / sigma; }
  double log2P() const { return log2Tail(z()); }
};

// log2(2^a + 2^b).
double log2Sum(double a, double b) {
  const double m = std::max(a, b);
  return m + std::log2(std::exp2(a - m) + std::exp2(b - m));
}

// In units of x; `weights` are the squared coefficients of the inputs.
Model gateModel(const SwitchProbe& probe, double margin, std::initializer_list<std::pair<double, const Stat*>> inputs) {
  const double step = 4.0 / static_cast<double>(probe.TwoN());
  double var = probe.ModelVariance() * step * step, bias = std::abs(probe.ModelMean()) * step;
  for (auto [c, s] : inputs) var += c * c * s->sd() * s->sd(), bias += std::abs(c * s->mean());
  // The decision is on integer steps: the nearest failing step is half a step
  // closer than the boundary.
  return Model{std::sqrt(var), bias, margin - step / 2};
}

class NoiseSlow : public ::testing::TestWithParam<int> {};

TEST_P(NoiseSlow, FreshPublicKeyXorFamily) {
  auto& k = Keys(GetParam());
  const int perKind = envInt("ZK_PK_GATES", GetParam() == 1 ? 2500 : 25000);
  const char* names[] = {"XOR(a,b)", "XNOR(a,b)", "XOR(a,a)", "XNOR(a,a)"};
  std::atomic<int> wrong[4] = {0, 0, 0, 0};
  std::vector<Stat> st(static_cast<size_t>(workers()));
  parallelFor(k, 4 * perKind, [&](Evaluator& ev, int w, int i) {
    thread_local std::mt19937_64 rng(std::random_device{}());
    const bool a = rng() & 1, b = rng() & 1;
    const Ciphertext ca = k.penc->Encrypt(a), cb = k.penc->Encrypt(b);
    const int kind = i % 4;
    Ciphertext out;
    bool want = false;
    switch (kind) {
      case 0: out = ev.XOR(ca, cb), want = a != b; break;
      case 1: out = ev.XNOR(ca, cb), want = a == b; break;
      case 2: out = ev.XOR(ca, ca), want = false; break;
      default: out = ev.XNOR(ca, ca), want = true; break;
    }
    if (k.dec->Decrypt(out) != want) wrong[kind]++;
    st[static_cast<size_t>(w)].add(testing::PhaseErrorX(k, out, want));
  });
  Stat all;
  for (const Stat& s : st) all.merge(s);
  std::printf("set %d, fresh public-key inputs, %d gates per kind:", GetParam(), perKind);
  for (int i = 0; i < 4; i++) std::printf(" %s %d wrong;", names[i], wrong[i].load());
  std::printf("\n  output phase error (units of x): mean %.5f, sd %.5f, max %.4f\n", all.mean(), all.sd(), all.mx);
  for (int i = 0; i < 4; i++) EXPECT_EQ(wrong[i].load(), 0) << names[i];
}

TEST_P(NoiseSlow, SwitchToZ2NMatchesModel) {
  auto& k = Keys(GetParam());
  const SwitchProbe probe(k);
  Stat err, phase;
  for (int i = 0; i < 20000; i++) {
    const bool v = i & 1;
    const Ciphertext ct = k.penc->Encrypt(v);
    const testing::Switched s = probe.Switch(ct.Ct);
    // The recomputed exact phase is the decryptor's.
    const double dec = static_cast<double>(k.dec->Phase(ct)) * static_cast<double>(probe.TwoN()) /
                       static_cast<double>(k.params.QLWE());
    phase.add(testing::centered(s.exact - dec, static_cast<double>(probe.TwoN())));
    err.add(testing::centered(static_cast<double>(s.t) - s.exact, static_cast<double>(probe.TwoN())));
  }
  const double sdModel = std::sqrt(probe.ModelVariance());
  std::printf("set %d: switch to Z_%lld, error in steps: measured mean %.3f sd %.3f; model mean %.3f sd %.3f "
              "(key weight %.0f)\n",
              GetParam(), static_cast<long long>(probe.TwoN()), err.mean(), err.sd(), probe.ModelMean(), sdModel,
              probe.weight());
  EXPECT_LT(phase.mx, 1e-6);
  EXPECT_NEAR(err.sd() / sdModel, 1.0, 0.05);
  // The odd forcing rounds to the nearest odd value: no key-dependent mean
  // (forcing upward would give (s_0 − Σ_{j≥1} s_j)/2 steps, several steps).
  EXPECT_NEAR(err.mean(), probe.ModelMean(), 5 * sdModel / std::sqrt(err.n) + 0.1);
}

// MAJORITY of three fresh public-key encryptions: the tightest margin of
// the table (the three input errors add up), run as a count of wrong results
// and an output noise figure.
TEST_P(NoiseSlow, FreshPublicKeyMajority) {
  auto& k = Keys(GetParam());
  const int n = envInt("ZK_PK_GATES", GetParam() == 1 ? 2500 : 25000);
  std::atomic<int> wrong{0};
  std::vector<Stat> st(static_cast<size_t>(workers()));
  parallelFor(k, n, [&](Evaluator& ev, int w, int i) {
    thread_local std::mt19937_64 rng(std::random_device{}());
    (void)i;
    const bool a = rng() & 1, b = rng() & 1, c = rng() & 1;
    const Ciphertext out = ev.MAJORITY(k.penc->Encrypt(a), k.penc->Encrypt(b), k.penc->Encrypt(c));
    const bool want = (a + b + c) >= 2;
    if (k.dec->Decrypt(out) != want) wrong++;
    st[static_cast<size_t>(w)].add(testing::PhaseErrorX(k, out, want));
  });
  Stat all;
  for (const Stat& s : st) all.merge(s);
  std::printf("set %d, fresh public-key inputs: MAJORITY %d wrong of %d; output phase error mean %.5f sd %.5f\n",
              GetParam(), wrong.load(), n, all.mean(), all.sd());
  EXPECT_EQ(wrong.load(), 0);
}

// The spread of the value blind rotation decides on, for sums of fresh
// public-key encryptions, against the model built from the input noise.
TEST_P(NoiseSlow, SumSpreadMatchesModel) {
  auto& k = Keys(GetParam());
  const SwitchProbe probe(k);
  const InputNoise in = measureInputs(k, 10000, 0);
  const ring::Ring& rq = k.params.paramsLWE.RingQ();
  const double step = 4.0 / static_cast<double>(probe.TwoN());
  for (int dbl = 1; dbl <= 2; dbl++) {
    Stat d;
    std::mt19937_64 rng(9);
    for (int i = 0; i < 10000; i++) {
      const bool a = rng() & 1, b = rng() & 1;
      Ciphertext s = k.penc->Encrypt(a);
      const Ciphertext cb = k.penc->Encrypt(b);
      for (int t = 0; t < 2; t++) {
        rq.Add(s.Ct.Value[t], cb.Ct.Value[t], s.Ct.Value[t]);
        if (dbl == 2) rq.Add(s.Ct.Value[t], s.Ct.Value[t], s.Ct.Value[t]);
      }
      const double ideal = dbl * ((a ? 0.5 : -0.5) + (b ? 0.5 : -0.5)) / step;
      d.add(testing::centered(static_cast<double>(probe.Switch(s.Ct).t) - ideal, static_cast<double>(probe.TwoN())) *
            step);
    }
    const Model m = gateModel(probe, 1, {{dbl, &in.pk}, {dbl, &in.pk}});
    std::printf("set %d: x before blind rotation for %s of fresh public-key inputs: measured mean %.5f sd %.5f, "
                "model sd %.5f (bias bound %.5f)\n",
                GetParam(), dbl == 1 ? "a + b" : "2(a + b)", d.mean(), d.sd(), m.sigma, m.bias);
    EXPECT_NEAR(d.sd() / m.sigma, 1.0, 0.05);
    EXPECT_LE(std::abs(d.mean()), m.bias + 5 * m.sigma / std::sqrt(d.n));
  }
}

// Gates whose boundary sits close to their input point: the wrong results
// must come at the model's rate.
TEST_P(NoiseSlow, NarrowedMarginMatchesModel) {
  auto& k = Keys(GetParam());
  const SwitchProbe probe(k);
  const InputNoise in = measureInputs(k, 10000, 0);
  const double step = 4.0 / static_cast<double>(probe.TwoN());
  const int n = GetParam() == 1 ? 800 : 4000;
  const rlwe::Scale scale = rlwe::NewScale(k.params.QBR() * 0.125);
  for (int dbl = 1; dbl <= 2; dbl++) {
    // Failure when the decided step reaches ±T: a one-sided boundary for the
    // AND-type sum (point x = 0, +1 beyond T), a window for the doubled sum.
    const Model base = gateModel(probe, 1, {{dbl, &in.pk}, {dbl, &in.pk}});
    const int T = static_cast<int>(std::lround(2.0 * base.sigma / step));
    const double theta = (T - 0.5) * step;
    std::function<double(double)> g;
    if (dbl == 1)
      g = [theta](double x) { return x > theta ? 1.0 : -1.0; };
    else
      g = [theta](double x) { return (x > -theta && x < theta) ? 1.0 : -1.0; };
    auto narrowed = std::make_shared<BootstrapKey>(*k.bsk);
    const ring::Poly tp = blindrot::InitTestPolynomial(g, scale, k.params.paramsBR.RingQ(), -1, 1);
    narrowed->TestPolyAND = tp;
    narrowed->TestPolyXOR = tp;
    std::atomic<int> wrong{0};
    const int w = workers();
    std::vector<std::thread> th;
    for (int t = 0; t < w; t++)
      th.emplace_back([&, t] {
        Evaluator ev(k.params, narrowed);
        for (int i = t; i < n; i += w) {
          const Ciphertext a = k.penc->Encrypt(i & 1), b = k.penc->Encrypt(!(i & 1));  // FT or TF: x = 0
          const Ciphertext out = dbl == 1 ? ev.AND(a, b) : ev.XOR(a, b);
          if (k.dec->Decrypt(out) != (dbl == 2)) wrong++;
        }
      });
    for (auto& x : th) x.join();
    // Predicted rate with the key's own switch bias (sign kept).
    const double sigma = base.sigma, mu = probe.ModelMean() * step + dbl * 2 * in.pk.mean();
    const double up = 0.5 * std::erfc((theta - mu) / (sigma * std::sqrt(2.0)));
    const double down = dbl == 2 ? 0.5 * std::erfc((theta + mu) / (sigma * std::sqrt(2.0))) : 0.0;
    const double p = up + down, expect = p * n;
    std::printf("set %d: %s with the boundary at %d steps (%.3f in x): %d wrong of %d, model %.1f (p = %.4f)\n",
                GetParam(), dbl == 1 ? "AND-type" : "XOR-type", T, theta, wrong.load(), n, expect, p);
    EXPECT_NEAR(wrong.load(), expect, 4 * std::sqrt(expect) + 0.2 * expect);
  }
}

TEST_P(NoiseSlow, FailureProbabilityTable) {
  auto& k = Keys(GetParam());
  const SwitchProbe probe(k);
  const int gates = envInt("ZK_NOISE_SAMPLES", GetParam() == 1 ? 1200 : 6000);
  const InputNoise in = measureInputs(k, 20000, gates);
  const double step = 4.0 / static_cast<double>(probe.TwoN());
  std::printf("set %d (%s): noise in units of x = 4·phase/Q_LWE (encodings at ±0.5)\n", GetParam(),
              ParametersNameOfSet(GetParam()));
  std::printf("  fresh secret-key encryption: mean %+.5f sd %.5f (%g samples)\n", in.sk.mean(), in.sk.sd(), in.sk.n);
  std::printf("  fresh public-key encryption: mean %+.5f sd %.5f (%g samples)\n", in.pk.mean(), in.pk.sd(), in.pk.n);
  std::printf("  gate output:                 mean %+.5f sd %.5f max %.4f (%g samples)\n", in.gate.mean(),
              in.gate.sd(), in.gate.mx, in.gate.n);
  std::printf("  switch to Z_%lld (model): mean %+.5f sd %.5f\n", static_cast<long long>(probe.TwoN()),
              probe.ModelMean() * step, std::sqrt(probe.ModelVariance()) * step);
  const Stat* kinds[3] = {&in.sk, &in.pk, &in.gate};
  const char* kindNames[3] = {"fresh sk", "fresh pk", "gate output"};
  std::printf("  %-24s", "gate / inputs");
  for (const char* n : kindNames) std::printf(" | %-23s", n);
  std::printf("\n");
  double worst = -INFINITY;
  // Per entry: sd of x, margin in sds, log2 of the failure probability.
  struct Entry {
    double sigma, sigmas, log2p;
  };
  auto print = [&](const char* name, const std::function<Entry(const Stat&)>& f) {
    std::printf("  %-24s", name);
    for (const Stat* s : kinds) {
      const Entry e = f(*s);
      worst = std::max(worst, e.log2p);
      std::printf(" | sd %.4f %5.1fσ 2^%-5.0f", e.sigma, e.sigmas, e.log2p);
    }
    std::printf("\n");
  };
  const Stat& g = in.gate;
  auto one = [](const Model& m) { return Entry{m.sigma, m.z(), m.log2P()}; };
  print("AND-type (AND .. ORYN)", [&](const Stat& s) { return one(gateModel(probe, 0.5, {{1, &s}, {1, &s}})); });
  print("XOR-type (XOR, XNOR)", [&](const Stat& s) { return one(gateModel(probe, 1.0, {{2, &s}, {2, &s}})); });
  print("MAJORITY", [&](const Stat& s) { return one(gateModel(probe, 0.5, {{1, &s}, {1, &s}, {1, &s}})); });
  print("Refresh", [&](const Stat& s) { return one(gateModel(probe, 0.5, {{1, &s}})); });
  // MUX: two AND stages on the inputs, then OR of two gate outputs (union
  // bound); AND3/OR3: one stage on the inputs, one on a gate output and an
  // input. The shown sd and margin are those of the worst stage.
  print("MUX (3 bootstraps)", [&](const Stat& s) {
    const Model a = gateModel(probe, 0.5, {{1, &s}, {1, &s}}), o = gateModel(probe, 0.5, {{1, &g}, {1, &g}});
    const Model& w = a.z() < o.z() ? a : o;
    return Entry{w.sigma, w.z(), log2Sum(1 + a.log2P(), o.log2P())};
  });
  print("AND3/OR3 (2 bootstraps)", [&](const Stat& s) {
    const Model a = gateModel(probe, 0.5, {{1, &s}, {1, &s}}), b = gateModel(probe, 0.5, {{1, &g}, {1, &s}});
    const Model& w = a.z() < b.z() ? a : b;
    return Entry{w.sigma, w.z(), log2Sum(a.log2P(), b.log2P())};
  });
  std::printf("  worst case: 2^%.1f per gate\n", worst);
  EXPECT_LT(worst, -64.0);
}

INSTANTIATE_TEST_SUITE_P(Sets, NoiseSlow, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace zelkfhe::boolgate
