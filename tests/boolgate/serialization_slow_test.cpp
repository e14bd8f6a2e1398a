// The bootstrap key of the larger parameter set (about 400 MB serialized)
// read back bootstraps exactly like the original.
#include <gtest/gtest.h>

#include "boolgate/fixture.h"
#include "boolgate/serialization.h"

namespace zelkfhe::boolgate {
namespace {

TEST(SerializeBootstrapKeySlow, Set1KeyReadBackBootstrapsLikeTheOriginal) {
  auto& k = testing::Keys(1);
  auto back = std::make_shared<BootstrapKey>();
  {
    const std::vector<uint8_t> b = MarshalBinary(*k.bsk);
    UnmarshalBinary(*back, b, k.params);
  }
  ASSERT_TRUE(back->KSK);
  EXPECT_TRUE(back->KSK->Equal(*k.bsk->KSK));
  EXPECT_EQ(back->SizeInBytes(), k.bsk->SizeInBytes());
  Evaluator eval(k.params, back);
  const Ciphertext t = k.enc->Encrypt(true), f = k.enc->Encrypt(false);
  EXPECT_TRUE(eval.NOR(t, f).Equal(k.eval->NOR(t, f)));
  EXPECT_TRUE(eval.XNOR(t, t).Equal(k.eval->XNOR(t, t)));
  EXPECT_TRUE(k.dec->Decrypt(eval.OR(t, f)));
}

}  // namespace
}  // namespace zelkfhe::boolgate
