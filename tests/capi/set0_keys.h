// Keys of parameter set 0 made once per test process through the C
// interface: context, secret, public and bootstrap key, a public-key
// encryptor and a decryptor.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "zelkfhe.h"

namespace zelkfhe::testing {

struct Set0Keys {
  size_t ctx = 0, sk = 0, pk = 0, bsk = 0, enc = 0, dec = 0;
};

inline const Set0Keys& Set0() {
  static Set0Keys k;
  static std::once_flag once;
  std::call_once(once, [] {
    ASSERT_EQ(zelkfhe_context_new(ZELKFHE_PARAMS_PN10QP27, &k.ctx), 0);
    ASSERT_EQ(zelkfhe_keygen_all(k.ctx, &k.sk, &k.pk, &k.bsk), 0);
    ASSERT_EQ(zelkfhe_encryptor_new_pk(k.ctx, k.pk, &k.enc), 0);
    ASSERT_EQ(zelkfhe_decryptor_new(k.ctx, k.sk, &k.dec), 0);
  });
  return k;
}

}  // namespace zelkfhe::testing
