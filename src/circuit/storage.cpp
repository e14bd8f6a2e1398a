#include "circuit/storage.h"

#include <malloc.h>

#include "ring/poly.h"

namespace zelkfhe::circuit {

CiphertextStore::CiphertextStore(const boolgate::Parameters& params)
    : n_(params.N()), level_(params.paramsLWE.MaxLevelQ()) {}

boolgate::Ciphertext CiphertextStore::New() const {
  const size_t rowsPerPoly = static_cast<size_t>(level_) + 1;
  std::vector<ring::Row> rows = ring::Row::Block(static_cast<size_t>(n_), 2 * rowsPerPoly);
  rlwe::Ciphertext ct;
  ct.MetaData = std::make_shared<rlwe::MetaData>();
  ct.MetaData->IsNTT = true;
  ct.Value.reserve(2);
  for (size_t p = 0; p < 2; p++) {
    ct.Value.emplace_back(std::vector<ring::Row>(rows.begin() + static_cast<long>(p * rowsPerPoly),
                                                 rows.begin() + static_cast<long>((p + 1) * rowsPerPoly)));
  }
  return boolgate::Ciphertext(std::move(ct));
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace zelkfhe::circuit
