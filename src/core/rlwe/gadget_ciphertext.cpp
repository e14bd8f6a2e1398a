/*
 * Stores, copies, compares and serializes matrices of Q×P polynomials, and builds the gadget
 * vector into them. The allocation function sizes the matrix from the parameters and fills it with
 * zero polynomials, after which the add function can inject a plaintext times the gadget entries.
 * Level and degree queries trust entry [0][0] to stand for the whole matrix, which is why reading
 * checks that the entries agree before accepting them. Serialization nests: the matrix form
 * delegates to the vector form, which delegates to the polynomials, and each layer adds its own
 * counts to the byte total.
 */
#include "core/rlwe/gadget_ciphertext.h"

#include <algorithm>

#include "core/rlwe/serialization_internal.h"

namespace zelkfhe::rlwe {

// ---------------------------------------------------------------- VectorQP

int VectorQP::LevelQ() const { return empty() ? -1 : front().LevelQ(); }
int VectorQP::LevelP() const { return empty() ? -1 : front().LevelP(); }

VectorQP VectorQP::CopyNew() const {
  VectorQP out;
  out.reserve(size());
  for (const ringqp::Poly& p : *this) out.push_back(p.CopyNew());
  return out;
}

bool VectorQP::Equal(const VectorQP& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); i++) {
    if (!(*this)[i].Equal(other[i])) return false;
  }
  return true;
}

int64_t VectorQP::BinarySize() const {
  int64_t n = 8;
  for (const ringqp::Poly& p : *this) n += p.BinarySize();
  return n;
}

int64_t VectorQP::WriteTo(buffer::Writer& w) const {
  int64_t n = buffer::WriteUint64(w, size());
  for (const ringqp::Poly& p : *this) n += p.WriteTo(w);
  w.Flush();
  return n;
}

// Parsing fills the local vector v and the shape check runs on it before the receiver is touched,
// so an exception at any earlier step leaves the old contents in place. The byte count n is
// threaded through the helpers by reference.
int64_t VectorQP::ReadFrom(buffer::Reader& r) {
  int64_t n = 0;
  uint64_t count = internal::readCount(r, 16, "cannot ReadFrom: VectorQP", n);
  std::vector<ringqp::Poly> v =
      internal::readElements<ringqp::Poly>(count, [&](ringqp::Poly& p) { return p.ReadFrom(r); }, n);
  internal::checkSameShapeQP(v, "cannot ReadFrom: VectorQP");
  static_cast<std::vector<ringqp::Poly>&>(*this) = std::move(v);
  return n;
}

std::vector<uint8_t> VectorQP::MarshalBinary() const { return internal::marshalBinary(*this); }
void VectorQP::UnmarshalBinary(std::span<const uint8_t> data) { internal::unmarshalBinary(*this, data); }

VectorQP NewVectorQP(const ParameterProvider& params, int size, int levelQ, int levelP) {
  Parameters p = params.GetRLWEParameters();
  ringqp::Ring r = p.RingQP().AtLevel(levelQ, levelP);
  VectorQP v;
  // A negative size is clamped before the cast, since -1 converted to size_t would ask reserve for
  // an impossible length. The loop then adds nothing and the result is empty.
  v.reserve(static_cast<size_t>(std::max(size, 0)));
  for (int i = 0; i < size; i++) v.push_back(r.NewPoly());
  return v;
}

// ---------------------------------------------------------------- GadgetCiphertext

namespace {
// Guards the indexing used by the degree and level queries. The returned vector has at least one
// polynomial, so Degree() is at least 0; two polynomials give degree 1.
const VectorQP& entry00(const GadgetCiphertext& g) {
  if (g.Value.empty() || g.Value[0].empty() || g.Value[0][0].empty()) {
    throw FatalError("invalid gadget ciphertext: empty matrix");
  }
  return g.Value[0][0];
}
}  // namespace

int GadgetCiphertext::Degree() const { return static_cast<int>(entry00(*this).size()) - 1; }
int GadgetCiphertext::LevelQ() const { return entry00(*this)[0].LevelQ(); }
int GadgetCiphertext::LevelP() const { return entry00(*this)[0].LevelP(); }

std::vector<int> GadgetCiphertext::BaseTwoDecompositionVectorSize() const {
  std::vector<int> v;
  for (const auto& row : Value) v.push_back(static_cast<int>(row.size()));
  return v;
}

bool GadgetCiphertext::Equal(const GadgetCiphertext& other) const {
  if (BaseTwoDecomposition != other.BaseTwoDecomposition || Value.size() != other.Value.size()) return false;
  for (size_t i = 0; i < Value.size(); i++) {
    if (Value[i].size() != other.Value[i].size()) return false;
    for (size_t j = 0; j < Value[i].size(); j++) {
      if (!Value[i][j].Equal(other.Value[i][j])) return false;
    }
  }
  return true;
}

GadgetCiphertext GadgetCiphertext::CopyNew() const {
  GadgetCiphertext out;
  out.BaseTwoDecomposition = BaseTwoDecomposition;
  out.Value.resize(Value.size());
  for (size_t i = 0; i < Value.size(); i++) {
    out.Value[i].reserve(Value[i].size());
    for (const VectorQP& v : Value[i]) out.Value[i].push_back(v.CopyNew());
  }
  return out;
}

int64_t GadgetCiphertext::BinarySize() const {
  // The 16 bytes are the digit width and the row count, 8 each. Two rows of three entries
  // therefore take 16 + 2·8 bytes plus the six entries' own sizes. This must stay in step with
  // WriteTo.
  int64_t n = 16;
  for (const auto& row : Value) {
    n += 8;
    for (const VectorQP& v : row) n += v.BinarySize();
  }
  return n;
}

int64_t GadgetCiphertext::WriteTo(buffer::Writer& w) const {
  int64_t n = buffer::WriteUint64(w, static_cast<uint64_t>(static_cast<int64_t>(BaseTwoDecomposition)));
  n += buffer::WriteUint64(w, Value.size());
  for (const auto& row : Value) {
    n += buffer::WriteUint64(w, row.size());
    for (const VectorQP& v : row) n += v.WriteTo(w);
  }
  w.Flush();
  return n;
}

// Rows and entries are read through nested callbacks into a local matrix. The receiver's two
// fields are assigned after the last check that can throw.
int64_t GadgetCiphertext::ReadFrom(buffer::Reader& r) {
  int64_t n = 0;
  uint64_t w = 0;
  n += buffer::ReadUint64(r, w);
  // Checked while still 64 bits wide, so the later narrowing to int cannot change the value. A
  // negative width written by WriteTo becomes a huge unsigned number and is rejected here.
  if (w > 63) throw Error("cannot ReadFrom: GadgetCiphertext: invalid BaseTwoDecomposition");
  uint64_t rows = internal::readCount(r, 8, "cannot ReadFrom: GadgetCiphertext", n);
  if (rows == 0) throw Error("cannot ReadFrom: GadgetCiphertext: no rows");
  std::vector<ringqp::Poly> firsts;  // polynomial 0 of every entry, for the shape check
  size_t degree = 0;
  auto readEntry = [&](VectorQP& v) {
    int64_t m = v.ReadFrom(r);
    if (v.empty()) throw Error("cannot ReadFrom: GadgetCiphertext: entry without polynomials");
    // firsts is empty just for the first entry read, whose polynomial count then becomes the
    // reference for the later entries, across rows too.
    if (firsts.empty()) degree = v.size();
    if (v.size() != degree) throw Error("cannot ReadFrom: GadgetCiphertext: entries of different degrees");
    // One polynomial per entry is enough: VectorQP::ReadFrom has already matched the others of the
    // entry against each other, so comparing the firsts covers the whole matrix.
    firsts.push_back(v[0]);
    return m;
  };
  auto readRow = [&](std::vector<VectorQP>& row) {
    int64_t m = 0;
    uint64_t cols = internal::readCount(r, 8, "cannot ReadFrom: GadgetCiphertext", m);
    if (cols == 0) throw Error("cannot ReadFrom: GadgetCiphertext: empty row");
    row = internal::readElements<VectorQP>(cols, readEntry, m);
    return m;
  };
  std::vector<std::vector<VectorQP>> value = internal::readElements<std::vector<VectorQP>>(rows, readRow, n);
  internal::checkSameShapeQP(firsts, "cannot ReadFrom: GadgetCiphertext");
  BaseTwoDecomposition = static_cast<int>(w);
  Value = std::move(value);
  return n;
}

std::vector<uint8_t> GadgetCiphertext::MarshalBinary() const { return internal::marshalBinary(*this); }
void GadgetCiphertext::UnmarshalBinary(std::span<const uint8_t> data) { internal::unmarshalBinary(*this, data); }

GadgetCiphertext NewGadgetCiphertext(const ParameterProvider& params, int Degree, int LevelQ, int LevelP,
                                     int BaseTwoDecomposition) {
  if (BaseTwoDecomposition < 0) {
    throw FatalError(Sprintf("invalid BaseTwoDecomposition: must be non-negative but is %d", BaseTwoDecomposition));
  }
  Parameters p = params.GetRLWEParameters();
  int rows = p.BaseRNSDecompositionVectorSize(LevelQ, LevelP);
  // Rows may have different column counts, so cols is indexed by row and must hold at least rows
  // values.
  std::vector<int> cols = p.BaseTwoDecompositionVectorSize(LevelQ, LevelP, BaseTwoDecomposition);
  GadgetCiphertext g;
  g.BaseTwoDecomposition = BaseTwoDecomposition;
  g.Value.resize(static_cast<size_t>(rows));
  for (int i = 0; i < rows; i++) {
    for (int j = 0; j < cols[static_cast<size_t>(i)]; j++) {
      g.Value[static_cast<size_t>(i)].push_back(NewVectorQP(p, Degree + 1, LevelQ, LevelP));
    }
  }
  return g;
}

void AddPolyTimesGadgetVectorToGadgetCiphertext(const ring::Poly& pt, std::span<GadgetCiphertext* const> cts,
                                                const ringqp::Ring& ringQP, ring::Poly& buff) {
  if (cts.empty() || cts[0] == nullptr) throw FatalError("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: no ciphertext");
  int levelQ = cts[0]->LevelQ();
  int levelP = cts[0]->LevelP();
  if (!ringQP.RingQ) throw FatalError("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: no ring Q");
  ring::Ring ringQ = ringQP.RingQ->AtLevel(levelQ);
  if (cts.size() > 2) throw Error("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: len(cts) should be <= 2");
  if (levelP != -1) {
    if (!ringQP.RingP) throw FatalError("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: no ring P");
    ringQ.MulScalarBigint(pt, ringQP.RingP->AtLevel(levelP).Modulus(), buff);
  } else {
    // Without P the factor P is absent from the gadget entries. Setting levelP to 0 makes the
    // index formula below assign one Q modulus to a row.
    levelP = 0;
    buff.CopyLvl(levelQ, pt);
  }
  const auto& rows0 = cts[0]->Value;
  if (rows0.empty()) throw FatalError("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: no rows");
  int w = cts[0]->BaseTwoDecomposition;
  if (w < 0) throw FatalError("invalid BaseTwoDecomposition: must be non-negative");
  uint64_t twoPowW = w >= 64 ? 0 : (uint64_t(1) << w);
  // Columns form the outer loop so that buff, holding pt·P·2^(j·w) during pass j, is scaled once
  // per column and shared by all rows. Shorter rows are skipped once j passes their end.
  for (size_t j = 0;; j++) {
    size_t maxCols = 0;
    for (const auto& row : rows0) maxCols = std::max(maxCols, row.size());
    if (j >= maxCols) break;
    for (size_t i = 0; i < rows0.size(); i++) {
      if (j >= rows0[i].size()) continue;
      for (int k = 0; k <= levelP; k++) {
        // Row i touches the residues of its own block, because e_i is zero modulo the others. With
        // levelP = 1, row 2 covers indices 4 and 5; if levelQ is 4, the loop stops after index 4.
        int index = static_cast<int>(i) * (levelP + 1) + k;
        if (index > levelQ) break;
        const ring::SubRing& s = ringQ.SubRingAt(index);
        for (size_t u = 0; u < cts.size(); u++) {
          ring::Row& dst = cts[u]->Value[i][j][u].Q.Coeffs[static_cast<size_t>(index)];
          s.Add(dst, buff.Coeffs[static_cast<size_t>(index)], dst);
        }
      }
    }
    // Moves buff on to the next column's power; with w = 0 the factor is 1. It also runs after the
    // last column, so the caller cannot count on buff's final contents being pt·P.
    ringQ.MulScalar(buff, twoPowW, buff);
  }
}

}  // namespace zelkfhe::rlwe
