// zelkfhe keygen: a secret key, a public key and a bootstrap key.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool.h"

namespace zktool {

static const char* kHelp =
    "usage: zelkfhe keygen [--set N] [--compressed | --no-compressed] --out DIR\n"
    "\n"
    "Makes a key set of parameter set N (0, the default, or 1) and writes\n"
    "  DIR/secret.key     the secret key (mode 0600; keep it to yourself)\n"
    "  DIR/public.key     the public key (encrypts for the secret key)\n"
    "  DIR/bootstrap.key  the bootstrap key (evaluates circuits; no secret)\n"
    "DIR is created when missing. Each file is written atomically.\n"
    "  --compressed     write bootstrap.key in compressed form: its random masks\n"
    "                   as the seeds they are drawn from (about half the size;\n"
    "                   the default from set 2 on)\n"
    "  --no-compressed  write it in full form (the default for sets 0 and 1,\n"
    "                   which releases before 2 can read)\n"
    "Every key file carries the key set's identifier and a checksum: the other\n"
    "commands refuse damaged files and files of different key sets.\n";

int Keygen(int argc, char** argv) {
  const Args a = Parse(argc, argv, {"set", "out"}, {"compressed", "no-compressed"});
  if (a.Flag("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!a.positional.empty()) Usage("keygen: unexpected argument '" + a.positional[0] + "'");
  const int set = a.Has("set") ? static_cast<int>(ParseNumber("set", a.Required("set"), 0, 1)) : 0;
  const std::string dir = a.Required("out");
  if (a.Flag("compressed") && a.Flag("no-compressed")) Usage("keygen: --compressed and --no-compressed exclude each other");
  const bool compressed = a.Flag("compressed") || (set >= 2 && !a.Flag("no-compressed"));
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot create " + dir + ": " + std::strerror(errno));

  Handle ctx, sk, pk, bsk;
  Check(zelkfhe_context_new(set, ctx.out()), "context");
  Check(zelkfhe_keygen_all(ctx.get(), sk.out(), pk.out(), bsk.out()), "key generation");
  struct Out {
    const char* name;
    KeyKind kind;
    int (*serialize)(size_t, uint8_t**, size_t*);
    size_t h;
  };
  const Out outs[] = {{"secret.key", KeyKind::Secret, zelkfhe_secretkey_serialize, sk.get()},
                      {"public.key", KeyKind::Public, zelkfhe_publickey_serialize, pk.get()},
                      {"bootstrap.key", KeyKind::Bootstrap,
                       compressed ? zelkfhe_bootstrapkey_serialize_compressed : zelkfhe_bootstrapkey_serialize,
                       bsk.get()}};
  for (const Out& o : outs) {
    uint8_t* data = nullptr;
    size_t n = 0;
    Check(o.serialize(o.h, &data, &n), std::string("writing ") + o.name);
    const std::string path = dir + "/" + o.name;
    WriteFileAtomic(path, FrameKey(o.kind, set, Take(data, n)), o.kind == KeyKind::Secret);
    std::fprintf(stderr, "wrote %s (%s, %zu bytes)\n", path.c_str(), KeyKindName(o.kind), n + kKeyHeader);
  }
  return 0;
}

}  // namespace zktool
