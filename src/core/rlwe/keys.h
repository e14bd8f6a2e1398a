// Key records: secret key, public key, evaluation (key-switching) keys with
// their relinearization and Galois forms, and an in-memory evaluation-key set.
// Every key is stored over Q×P in the NTT domain and in Montgomery form.
//
// Keys are shared read-only once built (std::shared_ptr<const T>).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/rlwe/gadget_ciphertext.h"
#include "core/rlwe/parameters.h"
#include "ring/ringqp/poly.h"
#include "ring/ringqp/ring.h"

namespace zelkfhe::buffer {
class Writer;
class Reader;
}  // namespace zelkfhe::buffer

namespace zelkfhe::rlwe {

// Marker interface of the keys an encryptor accepts.
class EncryptionKey {
 public:
  virtual ~EncryptionKey() = default;
  // "*rlwe.SecretKey" / "*rlwe.PublicKey".
  virtual const char* TypeName() const = 0;

 private:
  virtual void isEncryptionKey() const = 0;
};

// A secret key wipes its coefficients when it releases them: on destruction
// and on assignment, every row it is the last holder of is zeroed
// (utils::SecureWipe). Copies share rows, so the last copy wipes.
class SecretKey final : public EncryptionKey {
 public:
  ringqp::Poly Value;

  SecretKey() = default;
  explicit SecretKey(ringqp::Poly v) : Value(std::move(v)) {}
  SecretKey(const SecretKey&) = default;
  SecretKey(SecretKey&&) noexcept = default;
  SecretKey& operator=(const SecretKey& o);
  SecretKey& operator=(SecretKey&& o) noexcept;
  ~SecretKey() override;
  const char* TypeName() const override { return "*rlwe.SecretKey"; }

  int LevelQ() const { return Value.LevelQ(); }
  int LevelP() const { return Value.LevelP(); }
  SecretKey CopyNew() const { return SecretKey(Value.CopyNew()); }
  bool Equal(const SecretKey& other) const { return Value.Equal(other.Value); }

  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);

 private:
  void isEncryptionKey() const override {}
};

// Zeroes every row of p (scratch that held secret values), shared or not.
void WipeSecret(ring::Poly& p) noexcept;
void WipeSecret(ringqp::Poly& p) noexcept;
// Zeroes the rows of p that no other handle shares.
void WipeSoleRows(ringqp::Poly& p) noexcept;

class PublicKey final : public EncryptionKey {
 public:
  VectorQP Value;  // (b, a), b = -a·s + e

  PublicKey() = default;
  explicit PublicKey(VectorQP v) : Value(std::move(v)) {}
  const char* TypeName() const override { return "*rlwe.PublicKey"; }

  int LevelQ() const { return Value.LevelQ(); }
  int LevelP() const { return Value.LevelP(); }
  PublicKey CopyNew() const { return PublicKey(Value.CopyNew()); }
  bool Equal(const PublicKey& other) const { return Value.Equal(other.Value); }

  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  // Throws Error unless exactly two polynomials of one shape are read.
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);

 private:
  void isEncryptionKey() const override {}
};

SecretKey NewSecretKey(const ParameterProvider& params);
PublicKey NewPublicKey(const ParameterProvider& params);

// Key-switching key. Compressed when entry [0][0] holds one polynomial (only
// b = -a·s + e); the uniform a are regenerated from Seed.
class EvaluationKey : public GadgetCiphertext {
 public:
  static constexpr size_t SeedSize = 32;
  std::vector<uint8_t> Seed;  // empty: absent; else SeedSize bytes

  EvaluationKey() = default;
  explicit EvaluationKey(GadgetCiphertext g) : GadgetCiphertext(std::move(g)) {}

  bool IsCompressed() const;
  EvaluationKey CopyNew() const;
  bool Equal(const EvaluationKey& other) const { return GadgetCiphertext::Equal(other); }
  // Regenerates the uniform polynomials from Seed (in place). The key owns
  // the regenerated polynomials: when a buffer (a degree-0 gadget ciphertext
  // of the key's shape) is given it is only scratch and may be reused.
  void Expand(const ParameterProvider& params, GadgetCiphertext* buffer = nullptr);

  // Gadget form, then the 32 seed bytes when compressed (writing a compressed
  // key without seed: Error("writing compressed evaluation key: the seed is nil")).
  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
};

EvaluationKey NewEvaluationKey(const ParameterProvider& params);
EvaluationKey NewEvaluationKey(const ParameterProvider& params, const EvaluationKeyParameters& evkParams);

// Key from s^2 to s.
class RelinearizationKey : public EvaluationKey {
 public:
  RelinearizationKey() = default;
  explicit RelinearizationKey(EvaluationKey k) : EvaluationKey(std::move(k)) {}
  RelinearizationKey CopyNew() const { return RelinearizationKey(EvaluationKey::CopyNew()); }
};

RelinearizationKey NewRelinearizationKey(const ParameterProvider& params);
RelinearizationKey NewRelinearizationKey(const ParameterProvider& params, const EvaluationKeyParameters& evkParams);

// Key from s to sigma_g^-1(s), sigma_g: X -> X^g.
class GaloisKey : public EvaluationKey {
 public:
  uint64_t GaloisElement = 0;
  uint64_t NthRoot = 0;

  GaloisKey() = default;
  GaloisKey CopyNew() const;
  bool Equal(const GaloisKey& other) const;

  // u64 GaloisElement, u64 NthRoot, then the evaluation-key form.
  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
};

GaloisKey NewGaloisKey(const ParameterProvider& params);
GaloisKey NewGaloisKey(const ParameterProvider& params, const EvaluationKeyParameters& evkParams);

// Read access to evaluation keys.
class EvaluationKeySet {
 public:
  virtual ~EvaluationKeySet() = default;
  // Throws Error("GaloisKey[%d] is nil") when absent.
  virtual std::shared_ptr<const GaloisKey> GetGaloisKey(uint64_t galEl) const = 0;
  virtual std::vector<uint64_t> GetGaloisKeysList() const = 0;
  // Throws Error("RelinearizationKey is nil") when absent.
  virtual std::shared_ptr<const rlwe::RelinearizationKey> GetRelinearizationKey() const = 0;
};

class MemEvaluationKeySet final : public EvaluationKeySet {
 public:
  using GaloisKeyMap = std::map<uint64_t, std::shared_ptr<const GaloisKey>>;
  std::shared_ptr<const rlwe::RelinearizationKey> RelinearizationKey;  // may be null
  std::optional<GaloisKeyMap> GaloisKeys;                               // may be absent

  std::shared_ptr<const GaloisKey> GetGaloisKey(uint64_t galEl) const override;
  std::vector<uint64_t> GetGaloisKeysList() const override;
  std::shared_ptr<const rlwe::RelinearizationKey> GetRelinearizationKey() const override;

  // u8 flag + relinearization key, u8 flag + map (u32 count, then sorted
  // u64 key and GaloisKey form per entry).
  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  // On error the receiver is unchanged.
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
};

// A later key with the same Galois element replaces an earlier one.
std::shared_ptr<MemEvaluationKeySet> NewMemEvaluationKeySet(
    std::shared_ptr<const RelinearizationKey> rlk, std::span<const std::shared_ptr<const GaloisKey>> gks);

}  // namespace zelkfhe::rlwe
