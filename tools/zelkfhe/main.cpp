// zelkfhe: key generation, encryption, circuit evaluation and decryption
// from the command line, through the library's C interface.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tool.h"

namespace {

// Dispatches a command name to the function that implements it and turns the outcome into an exit
// status. Signal cleanup is installed first, then help and version are answered directly, and
// other names are looked up in a table. Commands report errors by throwing, and main prints the
// message and picks the status.
const char* kHelp =
    "usage: zelkfhe COMMAND [OPTIONS]   (zelkfhe COMMAND --help for each)\n"
    "       zelkfhe --version           the library's version\n"
    "\n"
    "  keygen   [--set N] --out DIR         secret.key, public.key, bootstrap.key\n"
    "  encrypt  --key KEY --bits N --hex H --out FILE\n"
    "                                       one value into a ciphertext vector\n"
    "  eval     --key bootstrap.key --circuit C.txt --in FILE... --out FILE\n"
    "                                       a Bristol Fashion or BLIF circuit on encrypted values\n"
    "  decrypt  --key secret.key --in FILE  each value as hexadecimal, one per line\n"
    "  info     FILE [--check]              what a key or vector file holds\n"
    "  params   [--set N] [--json]          every parameter of the built-in sets\n"
    "  compile  DESIGN.v... --out C.txt     a combinational Verilog design into a circuit\n"
    "\n"
    "Outputs are written to a temporary file and renamed into place; none\n"
    "replaces a key file, and keygen no key set, unless --force is given.\n"
    "Exit status: 0 on success, 2 for usage errors, 1 for other failures.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace zktool;
  // Has to run before any other thread exists, because threads inherit the signal mask it sets.
  InstallSignalCleanup();
  if (argc < 2) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (cmd == "--version" || cmd == "version") {
    // The string is allocated by the library, so it goes back through the library's own free
    // function.
    char* v = zelkfhe_version();
    std::printf("zelkfhe %s\n", v != nullptr ? v : "(unknown version)");
    zelkfhe_bytes_free(reinterpret_cast<uint8_t*>(v));
    // printf only fills a buffer; the flush shows whether the output really arrived, for example
    // on a full disk.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  struct Command {
    const char* name;
    int (*run)(int, char**);
  };
  const Command commands[] = {{"keygen", Keygen}, {"encrypt", Encrypt}, {"eval", Eval},
                              {"decrypt", Decrypt}, {"info", Info}, {"params", Params},
                              {"compile", Compile}};
  for (const Command& c : commands) {
    if (cmd != c.name) continue;
    try {
      // The command sees only what follows its name: "zelkfhe keygen --out d" has argc 4 and
      // passes 2 arguments, "--out" and "d".
      return c.run(argc - 2, argv + 2);
    } catch (const Failure& f) {
      // By now the stack has unwound, so the destructors of unfinished output files have removed
      // their temporary files.
      std::fprintf(stderr, "zelkfhe %s: %s\n", c.name, f.what());
      if (f.status == 2) std::fprintf(stderr, "(see zelkfhe %s --help)\n", c.name);
      return f.status;
    } catch (const std::exception& e) {
      // Covers errors not raised through Fail or Usage, such as a JSON type error or a failed
      // allocation.
      std::fprintf(stderr, "zelkfhe %s: %s\n", c.name, e.what());
      return 1;
    }
  }
  std::fprintf(stderr, "zelkfhe: unknown command '%s'\n\n%s", cmd.c_str(), kHelp);
  return 2;
}
