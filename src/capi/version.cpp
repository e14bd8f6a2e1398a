// Version, error strings and buffer release.
#include <cstdlib>

#include "capi/registry.h"

extern "C" {

// The same three numbers appear again in zelkfhe_version_info, so a version change must touch both
// functions.
char* zelkfhe_version(void) { return zelkfhe::capi::CString("1.1.0"); }

void zelkfhe_version_info(int* major, int* minor, int* patch) {
  // Each part is stored on its own, so a caller that wants only one number may pass null for the
  // others.
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 1;
  if (patch != nullptr) *patch = 0;
}

char* zelkfhe_error_string(int err) { return zelkfhe::capi::CString(zelkfhe::capi::ErrorText(err)); }

// Hands out the registry's pointer directly, without the CString step used for the other strings
// here.
const char* zelkfhe_last_error_message(void) { return zelkfhe::capi::LastErrorMessage(); }

// Calls std::free, so data must come from the malloc family; null does nothing.
void zelkfhe_bytes_free(uint8_t* data) { std::free(data); }

// Every free function deletes whatever the handle names, whatever its kind.
void zelkfhe_context_free(size_t ctx) { zelkfhe::capi::Store().remove(ctx); }
void zelkfhe_secretkey_free(size_t sk) { zelkfhe::capi::Store().remove(sk); }
void zelkfhe_publickey_free(size_t pk) { zelkfhe::capi::Store().remove(pk); }
void zelkfhe_bootstrapkey_free(size_t bsk) { zelkfhe::capi::Store().remove(bsk); }
void zelkfhe_encryptor_free(size_t enc) { zelkfhe::capi::Store().remove(enc); }
void zelkfhe_decryptor_free(size_t dec) { zelkfhe::capi::Store().remove(dec); }
void zelkfhe_evaluator_free(size_t eval) { zelkfhe::capi::Store().remove(eval); }
void zelkfhe_ciphertext_free(size_t ct) { zelkfhe::capi::Store().remove(ct); }

}  // extern "C"
