/* Compiled as strict C99 against the public header and linked with the
 * shared library: the header must be plain C. */
#include <stdio.h>
#include <string.h>

#include "zelkfhe.h"

int main(void) {
  int major = 0, minor = -1, patch = -1;
  char* v = zelkfhe_version();
  char* e = zelkfhe_error_string(ZELKFHE_ERR_OPERATION);
  int ok = v != NULL && e != NULL && strcmp(v, "1.1.0") == 0 && strcmp(e, "operation failed") == 0;
  zelkfhe_version_info(&major, &minor, &patch);
  ok = ok && major == 1 && minor == 1 && patch == 0;
  {
    /* The circuit and last-error functions from C: a one-gate circuit, and
     * a malformed one whose reason names its line. */
    const char good[] = "1 3\n2 1 1\n1 1\n2 1 0 1 2 AND\n";
    const char bad[] = "1 3\n2 1 1\n1 1\n2 1 0 7 2 AND\n";
    size_t c = 0, nGates = 0, boot = 0;
    ok = ok && zelkfhe_circuit_parse(good, sizeof good - 1, &c) == 0;
    ok = ok && zelkfhe_circuit_describe(c, NULL, NULL, &nGates, NULL, &boot, NULL) == 0 && nGates == 1 && boot == 1;
    zelkfhe_circuit_free(c);
    ok = ok && zelkfhe_circuit_parse(bad, sizeof bad - 1, &c) == ZELKFHE_ERR_DESERIALIZATION;
    ok = ok && strncmp(zelkfhe_last_error_message(), "circuit line 4: ", 16) == 0;
  }
  zelkfhe_bytes_free((uint8_t*)v);
  zelkfhe_bytes_free((uint8_t*)e);
  if (!ok) {
    fprintf(stderr, "C header check failed\n");
    return 1;
  }
  return 0;
}
