// Memory of the ciphertexts a circuit run makes.
//
// A gate result from CiphertextStore::New keeps both of its polynomials in
// one block (and one metadata record). Blocks come from a process-wide pool
// per block size that maps memory in 2 MB chunks and keeps it apart from the
// small objects of the heap, so the frontier of a run does not fragment the
// heap; a freed block's pages go back to the system (at once, past a cache of
// the last 64 freed blocks; its address range stays reserved for reuse). AddressSanitizer builds use
// ordinary heap rows instead, so that every access stays checked.
//
// ReleaseFreedMemory hands the cached blocks' pages and the allocator's free
// heap pages back to the system (the scheduler calls it when a run ends).
#pragma once

#include <cstddef>

#include "boolgate/ciphertext.h"
#include "boolgate/parameters.h"

namespace zelkfhe::circuit {

class CiphertextStore {
 public:
  explicit CiphertextStore(const boolgate::Parameters& params);
  // A zero degree-1 ciphertext of the LWE ring at its top level, NTT domain.
  boolgate::Ciphertext New() const;

  // Blocks handed out and not yet freed, over every store of this block size.
  size_t BlocksInUse() const;
  size_t BlockBytes() const { return blockBytes_; }

 private:
  size_t n_ = 0;
  size_t rowsPerPoly_ = 0;
  size_t blockBytes_ = 0;
  void* pool_ = nullptr;
};

void ReleaseFreedMemory();

}  // namespace zelkfhe::circuit
