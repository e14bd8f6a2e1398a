/*
 * Treats the two halves of a Q×P polynomial as one value by running each operation on Q and then
 * on P. The serialized form adds no header of its own, so reading must take the halves in the
 * order in which they were written. The byte-vector methods are wrappers around the same stream
 * methods, which keeps both forms identical.
 */
#include "ring/ringqp/poly.h"

#include "utils/buffer/buffer.h"
#include "utils/buffer/stream.h"
#include "utils/errors.h"

namespace zelkfhe::ringqp {

namespace {

// Resizes one half; an empty half that grows takes the degree n.
void resizeHalf(ring::Poly& h, int level, int n) {
  if (level < 0) {
    h.Coeffs.clear();
  } else if (h.Level() < 0) {
    h = ring::NewPoly(n, level);
  } else {
    h.Resize(level);
  }
}

}  // namespace

void Poly::Copy(const Poly& other) {
  Q.Copy(other.Q);
  P.Copy(other.P);
}

void Poly::CopyLvl(int levelQ, int levelP, const Poly& other) {
  if (Q.Level() >= 0 && other.Q.Level() >= 0) Q.CopyLvl(levelQ, other.Q);
  if (P.Level() >= 0 && other.P.Level() >= 0) P.CopyLvl(levelP, other.P);
}

Poly Poly::CopyNew() const { return Poly(Q.CopyNew(), P.CopyNew()); }

void Poly::Resize(int levelQ, int levelP) {
  // Both degrees are taken before either half changes: Resize(-1, 2) on a polynomial with only a Q
  // half empties Q first, yet P still needs Q's degree to grow.
  const int nQ = Q.N() > 0 ? Q.N() : P.N();
  const int nP = P.N() > 0 ? P.N() : Q.N();
  resizeHalf(Q, levelQ, nQ);
  resizeHalf(P, levelP, nP);
}

bool Poly::Equal(const Poly& other) const { return Q.Equal(other.Q) && P.Equal(other.P); }

int64_t Poly::BinarySize() const { return Q.BinarySize() + P.BinarySize(); }

int64_t Poly::WriteTo(buffer::Writer& w) const {
  int64_t n = Q.WriteTo(w);
  n += P.WriteTo(w);
  return n;
}

int64_t Poly::ReadFrom(buffer::Reader& r) {
  // Decoding into locals means a failure inside P's bytes cannot leave a new Q half beside an old
  // P half.
  ring::Poly q, p;
  int64_t n = q.ReadFrom(r);
  n += p.ReadFrom(r);
  Q = std::move(q);
  P = std::move(p);
  return n;
}

std::vector<uint8_t> Poly::MarshalBinary() const {
  buffer::Buffer b(std::vector<uint8_t>(static_cast<size_t>(BinarySize())));
  WriteTo(b);
  return b.TakeBytes();
}

void Poly::UnmarshalBinary(std::span<const uint8_t> p) {
  buffer::SpanReader r(p);
  ReadFrom(r);
}

Poly NewPoly(int N, int levelQ, int levelP) {
  return Poly(levelQ >= 0 ? ring::NewPoly(N, levelQ) : ring::Poly(),
              levelP >= 0 ? ring::NewPoly(N, levelP) : ring::Poly());
}

}  // namespace zelkfhe::ringqp
