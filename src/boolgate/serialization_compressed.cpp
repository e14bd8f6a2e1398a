// The compressed bootstrap-key form (layout in serialization.h): the bodies
// of every key and the seeds of their masks.
#include <limits>
#include <string>

#include "boolgate/serialization.h"
#include "boolgate/serialization_internal.h"
#include "core/rgsw/blindrot/keys.h"
#include "core/rgsw/encryptor.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"

namespace zelkfhe::boolgate {

namespace {

// A degree-0 gadget ciphertext sharing the bodies (polynomial 0 of every
// entry) of g.
rlwe::GadgetCiphertext bodiesOf(const rlwe::GadgetCiphertext& g) {
  rlwe::GadgetCiphertext b;
  b.BaseTwoDecomposition = g.BaseTwoDecomposition;
  // Rows and columns are kept as in g and only the entries shrink to one polynomial, which is the
  // shape checkCompressedGadget expects on reading.
  b.Value.resize(g.Value.size());
  for (size_t i = 0; i < g.Value.size(); i++) {
    for (const rlwe::VectorQP& e : g.Value[i]) {
      rlwe::VectorQP v;
      v.push_back(e[0]);
      b.Value[i].push_back(std::move(v));
    }
  }
  return b;
}

void writeSeed(buffer::Writer& w, const std::vector<uint8_t>& seed) {
  // The reader takes exactly SeedSize bytes, so a seed of another length would shift everything
  // after it. A key without its seed cannot be written in this form, since its masks could not be
  // regenerated.
  if (seed.size() != rlwe::EvaluationKey::SeedSize) throw Error("a mask seed is missing");
  buffer::WriteUint8Slice(w, seed);
}

template <class F>
auto wrapped(const std::string& prefix, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const FatalError&) {
    // Passed on unchanged, so that a FatalError keeps its type; other exceptions become an Error
    // that says which key failed.
    throw;
  } catch (const std::exception& e) {
    throw Error::Wrap(prefix.c_str(), e);
  }
}

constexpr const char* blindRotationKey = "blind-rotation key";
constexpr const char* automorphismKey = "automorphism key";

}  // namespace

void writeCompressedBootstrapKey(buffer::Writer& w, const BootstrapKey& bsk) {
  auto mem = std::dynamic_pointer_cast<const blindrot::MemBlindRotationEvaluationKeySet>(bsk.BRK);
  if (!mem || !bsk.KSK) throw Error("serialize BRK: the key set is not an in-memory key set");
  buffer::WriteUint32(w, static_cast<uint32_t>(mem->BlindRotationKeys.size()));
  for (size_t i = 0; i < mem->BlindRotationKeys.size(); i++) {
    // Seeds run parallel to BlindRotationKeys. With fewer seeds than keys, at() throws instead of
    // reading past the end.
    writeSeed(w, mem->Seeds.at(i));
    for (const rlwe::GadgetCiphertext& half : mem->BlindRotationKeys[i].Value) bodiesOf(half).WriteTo(w);
  }
  buffer::WriteUint32(w, static_cast<uint32_t>(mem->AutomorphismKeys.size()));
  for (const auto& k : mem->AutomorphismKeys) {
    rlwe::GaloisKey view;
    // Assigning through the base class copies only the gadget part, so the seed, Galois element
    // and NthRoot have to be set one by one below.
    static_cast<rlwe::GadgetCiphertext&>(view) = bodiesOf(*k);
    view.Seed = k->Seed;
    view.GaloisElement = k->GaloisElement;
    view.NthRoot = k->NthRoot;
    view.WriteTo(w);
  }
  rlwe::EvaluationKey ksk(bodiesOf(*bsk.KSK));
  ksk.Seed = bsk.KSK->Seed;
  ksk.WriteTo(w);
  w.Flush();
}

BootstrapKey readCompressedBootstrapKey(buffer::Reader& r, const Parameters& params) {
  const rlwe::Parameters& br = params.paramsBR;
  auto brk = std::make_shared<blindrot::MemBlindRotationEvaluationKeySet>();
  uint32_t n = 0;
  buffer::ReadUint32(r, n);
  // Compared before the reserve calls, so a forged count such as 4294967295 is refused without
  // asking for memory.
  if (n != static_cast<uint32_t>(params.N())) {
    throw Error(Sprintf("%u blind-rotation keys, want %d", n, params.N()));
  }
  brk->BlindRotationKeys.reserve(n);
  brk->Seeds.reserve(n);
  for (uint32_t i = 0; i < n; i++) {
    wrapped("blind-rotation key " + std::to_string(i) + ": ", [&] {
      std::vector<uint8_t> seed(rlwe::EvaluationKey::SeedSize);
      buffer::Read(r, seed);
      rgsw::Ciphertext k;
      for (rlwe::GadgetCiphertext& half : k.Value) {
        half.ReadFrom(r);
        // Each half is checked as soon as it is read, because ExpandSeeded works on these shapes.
        checkCompressedGadget(params, half, blindRotationKey);
      }
      rgsw::ExpandSeeded(br, seed, k);
      // Expansion adds the masks, so the key now has degree 1 and is checked again as a full key.
      checkBlindRotationKey(params, k);
      brk->BlindRotationKeys.push_back(std::move(k));
      // Key and seed are appended together, after every check, so Seeds[i] stays the seed of
      // BlindRotationKeys[i], as the writer relies on.
      brk->Seeds.push_back(std::move(seed));
    });
  }
  uint32_t m = 0;
  buffer::ReadUint32(r, m);
  if (m != static_cast<uint32_t>(blindrot::windowSize) + 1) {
    throw Error(Sprintf("%u automorphism keys, want %d", m, blindrot::windowSize + 1));
  }
  for (uint32_t i = 0; i < m; i++) {
    wrapped("automorphism key " + std::to_string(i) + ": ", [&] {
      auto k = std::make_shared<rlwe::GaloisKey>();
      k->ReadFrom(r);
      // A key already in full form is refused here, so Expand below only sees keys whose masks are
      // left out.
      if (!k->IsCompressed()) throw Error("not in compressed form");
      checkCompressedGadget(params, *k, automorphismKey);
      k->Expand(br);
      // The index is passed on because it determines the Galois element this key must have.
      checkAutomorphismKey(params, i, *k);
      brk->AutomorphismKeys.push_back(std::move(k));
    });
  }
  BootstrapKey out;
  out.params = params;
  out.BRK = brk;
  out.KSK = wrapped("KSK: ", [&] {
    rlwe::EvaluationKey k;
    k.ReadFrom(r);
    if (!k.IsCompressed()) throw Error("not in compressed form");
    checkCompressedGadget(params, k, "KSK");
    k.Expand(br);
    checkKeySwitchingKey(params, k);
    return std::make_shared<const rlwe::EvaluationKey>(std::move(k));
  });
  // Needs out.params, set above, because the test polynomials are not in the input and are rebuilt
  // from the parameter set.
  SetTestPolynomials(out);
  return out;
}

}  // namespace zelkfhe::boolgate
