/*
 * Builds, compares and serializes RGSW ciphertexts by delegating to their two gadget ciphertexts
 * in order, Value[0] first. Reading decodes both halves into temporaries and checks them before
 * replacing the receiver. The byte-vector functions wrap the stream functions around a buffer.
 */
#include "core/rgsw/ciphertext.h"

#include "utils/buffer/buffer.h"
#include "utils/errors.h"

namespace zelkfhe::rgsw {

namespace {

// Compares digit width, matrix dimensions, levels and ring degrees, but no coefficients. Sizes are
// compared before the elements are visited, so b is not indexed past its end when it is smaller
// than a.
bool sameShape(const rlwe::GadgetCiphertext& a, const rlwe::GadgetCiphertext& b) {
  if (a.BaseTwoDecomposition != b.BaseTwoDecomposition || a.Value.size() != b.Value.size()) return false;
  for (size_t i = 0; i < a.Value.size(); i++) {
    if (a.Value[i].size() != b.Value[i].size()) return false;
    for (size_t j = 0; j < a.Value[i].size(); j++) {
      const rlwe::VectorQP& x = a.Value[i][j];
      const rlwe::VectorQP& y = b.Value[i][j];
      if (x.size() != y.size()) return false;
      for (size_t k = 0; k < x.size(); k++) {
        if (x[k].Q.Level() != y[k].Q.Level() || x[k].P.Level() != y[k].P.Level()) return false;
        if (x[k].Q.N() != y[k].Q.N() || x[k].P.N() != y[k].P.N()) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool Ciphertext::Equal(const Ciphertext& other) const {
  return Value[0].Equal(other.Value[0]) && Value[1].Equal(other.Value[1]);
}

Ciphertext Ciphertext::CopyNew() const {
  Ciphertext c;
  c.Value[0] = Value[0].CopyNew();
  c.Value[1] = Value[1].CopyNew();
  return c;
}

int64_t Ciphertext::BinarySize() const { return Value[0].BinarySize() + Value[1].BinarySize(); }

int64_t Ciphertext::WriteTo(buffer::Writer& w) const {
  int64_t n = Value[0].WriteTo(w);
  n += Value[1].WriteTo(w);
  // Flushed once both halves are written, so the caller need not do it.
  w.Flush();
  return n;
}

int64_t Ciphertext::ReadFrom(buffer::Reader& r) {
  std::array<rlwe::GadgetCiphertext, 2> v;
  int64_t n = v[0].ReadFrom(r);
  n += v[1].ReadFrom(r);
  // This test must precede the degree check, which needs a first entry to look at.
  if (v[0].Value.empty() || v[0].Value[0].empty()) throw Error("rgsw.Ciphertext: empty gadget matrix");
  if (v[0].Degree() != 1) throw Error("rgsw.Ciphertext: gadget ciphertexts must be of degree 1");
  // Only v[0] had its degree checked; equal shapes extend that result to v[1].
  if (!sameShape(v[0], v[1])) throw Error("rgsw.Ciphertext: the two gadget ciphertexts differ in shape");
  // The receiver is first touched here, after everything that can throw on bad input.
  Value = std::move(v);
  return n;
}

std::vector<uint8_t> Ciphertext::MarshalBinary() const {
  // Sized from BinarySize up front, so that must agree with what WriteTo emits.
  buffer::Buffer b = buffer::NewBufferSize(BinarySize());
  WriteTo(b);
  return b.TakeBytes();
}

void Ciphertext::UnmarshalBinary(std::span<const uint8_t> data) {
  buffer::Buffer b = buffer::NewBuffer(data);
  ReadFrom(b);
}

Ciphertext NewCiphertext(const rlwe::ParameterProvider& params, int levelQ, int levelP, int BaseTwoDecomposition) {
  Ciphertext c;
  c.Value[0] = rlwe::NewGadgetCiphertext(params, 1, levelQ, levelP, BaseTwoDecomposition);
  c.Value[1] = rlwe::NewGadgetCiphertext(params, 1, levelQ, levelP, BaseTwoDecomposition);
  return c;
}

}  // namespace zelkfhe::rgsw
