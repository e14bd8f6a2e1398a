// Handle registry, error table, version and buffer functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capi/registry.h"
#include "zelkfhe.h"

using zelkfhe::capi::Kind;
using zelkfhe::capi::Store;

namespace {

// Copies the text before releasing the library's buffer, so the result outlives it. The argument
// must not be null.
std::string Take(char* s) {
  std::string out = s;
  zelkfhe_bytes_free(reinterpret_cast<uint8_t*>(s));
  return out;
}

TEST(CapiFrame, ErrorStringTable) {
  // The rows cover both edges of the known range, 0 and -11, with 1 and -12 just outside. The last
  // row is the smallest int, written as a subtraction because 2147483648 does not fit in an int.
  const std::pair<int, const char*> table[] = {
      {0, "success"},
      {-1, "null pointer"},
      {-2, "invalid parameter"},
      {-3, "allocation failed"},
      {-4, "not initialized"},
      {-5, "key not set"},
      {-6, "serialization failed"},
      {-7, "deserialization failed"},
      {-8, "operation failed"},
      {-9, "type mismatch"},
      {-10, "out of range"},
      {1, "unknown error"},
      {-11, "cancelled"},
      {-12, "unknown error"},
      {-2147483647 - 1, "unknown error"},
  };
  for (const auto& [code, msg] : table) EXPECT_EQ(Take(zelkfhe_error_string(code)), msg) << code;
}

TEST(CapiFrame, VersionBuffersAreDistinctAndOwned) {
  char* a = zelkfhe_version();
  char* b = zelkfhe_version();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Compared while both buffers are live; after a free the allocator could hand out the same
  // address again.
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, "1.1.0");
  EXPECT_STREQ(b, "1.1.0");
  zelkfhe_bytes_free(reinterpret_cast<uint8_t*>(a));
  // This holds only while the version text is allocated with malloc or a relative of it.
  std::free(b);  // a caller may use free directly
  zelkfhe_bytes_free(nullptr);
}

TEST(CapiFrame, VersionInfoSkipsNullPointers) {
  int major = -1, minor = -1, patch = -1;
  zelkfhe_version_info(nullptr, &minor, nullptr);
  EXPECT_EQ(major, -1);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(patch, -1);
  zelkfhe_version_info(&major, &minor, &patch);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(patch, 0);
  zelkfhe_version_info(nullptr, nullptr, nullptr);
}

TEST(CapiFrame, HandlesAreConsecutiveAndNeverReused) {
  size_t a = Store().put(Kind::SecretKey, std::make_shared<int>(1));
  size_t b = Store().put(Kind::BitCiphertext, std::make_shared<int>(2));
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
  // Frees the newest handle before the next put, so a store that recycled freed numbers would
  // return b again instead of b + 1.
  zelkfhe_ciphertext_free(b);
  size_t c = Store().put(Kind::Context, std::make_shared<int>(3));
  EXPECT_EQ(c, b + 1);
  // Any free function releases any kind; a second free is a no-op.
  zelkfhe_ciphertext_free(a);
  zelkfhe_ciphertext_free(a);
  zelkfhe::capi::StoredObject so;
  EXPECT_FALSE(Store().get(a, &so));
  EXPECT_FALSE(Store().get(0, &so));
  // Freeing a twice must not disturb other entries.
  EXPECT_TRUE(Store().get(c, &so));
  zelkfhe_context_free(c);
  zelkfhe_context_free(0);
}

TEST(CapiFrame, ResolveChecksPresenceThenKind) {
  size_t h = Store().put(Kind::Decryptor, std::make_shared<int>(42));
  std::shared_ptr<int> p;
  EXPECT_EQ(zelkfhe::capi::Resolve(h, Kind::Decryptor, &p), 0);
  EXPECT_EQ(*p, 42);
  // The handle is live but of another kind, which is an invalid parameter; once it is freed, the
  // same handle gives a null pointer error. Both failures must leave p untouched, since it is read
  // again below.
  EXPECT_EQ(zelkfhe::capi::Resolve(h, Kind::SecretKeyEncryptor, &p), ZELKFHE_ERR_INVALID_PARAMETER);
  zelkfhe_decryptor_free(h);
  EXPECT_EQ(zelkfhe::capi::Resolve(h, Kind::Decryptor, &p), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(*p, 42);  // the earlier lookup still holds its share
  EXPECT_EQ(zelkfhe::capi::Resolve(0, Kind::Decryptor, &p), ZELKFHE_ERR_NULL_POINTER);
}

}  // namespace

namespace {

TEST(CapiFrame, GuardMapsEveryExceptionToTheFailureCode) {
  EXPECT_EQ(zelkfhe::capi::Guard(-8, []() -> int { throw std::runtime_error("x"); }), -8);
  // An int is not derived from std::exception, so Guard needs a catch-all handler to pass this.
  EXPECT_EQ(zelkfhe::capi::Guard(-8, []() -> int { throw 5; }), -8);
  EXPECT_EQ(zelkfhe::capi::Guard(-8, []() -> int { return 0; }), 0);
}

TEST(CapiFrame, ConcurrentPutGetRemove) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++) {
    // Threads count failures in an atomic and the main thread checks the total once. Each thread
    // frees its handle in every round, so removals overlap with the puts and lookups of the
    // others.
    threads.emplace_back([&failures] {
      for (int i = 0; i < 500; i++) {
        size_t h = Store().put(Kind::BitCiphertext, std::make_shared<int>(i));
        std::shared_ptr<int> p;
        // The value is read only if the lookup succeeded, as p is still empty otherwise.
        if (zelkfhe::capi::Resolve(h, Kind::BitCiphertext, &p) != 0 || *p != i) failures++;
        zelkfhe_ciphertext_free(h);
      }
    });
  }
  // Joining first makes the count final and keeps failures alive while threads refer to it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
