/* Compiled as strict C99 against the public header and linked with the
 * shared library: the header must be plain C. */
#include <stdio.h>
#include <string.h>

#include "zelkfhe.h"

int main(void) {
  int major = 0, minor = -1, patch = -1;
  char* v = zelkfhe_version();
  char* e = zelkfhe_error_string(ZELKFHE_ERR_OPERATION);
  int ok = v != NULL && e != NULL && strcmp(v, "1.0.0") == 0 && strcmp(e, "operation failed") == 0;
  zelkfhe_version_info(&major, &minor, &patch);
  ok = ok && major == 1 && minor == 0 && patch == 0;
  zelkfhe_bytes_free((uint8_t*)v);
  zelkfhe_bytes_free((uint8_t*)e);
  if (!ok) {
    fprintf(stderr, "C header check failed\n");
    return 1;
  }
  return 0;
}
