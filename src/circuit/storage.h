// Memory of the ciphertexts a circuit run makes.
//
// A gate result from CiphertextStore::New keeps both of its polynomials in
// one aligned allocation (and one metadata record), which is what most of a
// run's memory is made of. ReleaseFreedMemory hands the allocator's free
// pages back to the system (the scheduler calls it when a run ends).
#pragma once

#include <memory>

#include "boolgate/ciphertext.h"
#include "boolgate/parameters.h"

namespace zelkfhe::circuit {

class CiphertextStore {
 public:
  explicit CiphertextStore(const boolgate::Parameters& params);
  // A zero degree-1 ciphertext of the LWE ring at its top level, NTT domain.
  boolgate::Ciphertext New() const;

 private:
  int n_ = 0;
  int level_ = 0;
};

void ReleaseFreedMemory();

}  // namespace zelkfhe::circuit
