// zelkfhe keygen: a secret key, a public key and a bootstrap key.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tool.h"

namespace zktool {

// Turns the command line into a set of three key files in one directory. Keygen checks the options
// and the parameter set before it touches the disk, lets makeDirs build the directory, then opens
// a temporary OutputFile per key before generating anything. Each key is serialized by the
// library, framed with a header and written to its temporary file, and one CommitAll call renames
// them together. The parallel arrays for outputs, handles, files and sizes share one index order,
// which must stay in step.
static const char* kHelp =
    "usage: zelkfhe keygen [--set N] [--compressed | --no-compressed] --out DIR [--force]\n"
    "\n"
    "Makes a key set of parameter set N and writes\n"
    "  DIR/secret.key     the secret key (mode 0600; keep it to yourself)\n"
    "  DIR/public.key     the public key (encrypts for the secret key)\n"
    "  DIR/bootstrap.key  the bootstrap key: public, for the party that\n"
    "                     evaluates (not needed to encrypt). For set 2 it\n"
    "                     reveals nothing about the secret key; sets 0 and 1\n"
    "                     are below 128 bits, and with them it may let an\n"
    "                     attacker recover the secret key.\n"
    "Sets (zelkfhe params shows every parameter):\n"
    "  2  S128F64   the default: 128-bit security, failure below 2^-64 per gate\n"
    "  0  PN10QP27  BELOW 128-BIT SECURITY (about 65 bits): research only\n"
    "  1  PN11QP54  BELOW 128-BIT SECURITY (about 60 bits): research only\n"
    "DIR and its missing parents are created. The set is written whole or not\n"
    "at all: all three files go to temporary names first and are renamed only\n"
    "when all are complete. A DIR that already holds any of the three files is\n"
    "refused (its ciphertexts would no longer decrypt) unless --force.\n"
    "  --compressed     write bootstrap.key in compressed form: its random masks\n"
    "                   as the seeds they are drawn from (about half the size;\n"
    "                   the default from set 2 on)\n"
    "  --no-compressed  write it in full form (the default for sets 0 and 1,\n"
    "                   which releases before this one can read)\n"
    "Every key file carries the key set's identifier and a checksum: the other\n"
    "commands refuse damaged files and files of different key sets.\n";

// Creates dir and its missing parents (mode 0755 minus the umask).
static void makeDirs(const std::string& dir) {
  // Each prefix that ends at a slash or at the end of the string is created in turn: "a/b" makes
  // "a" at 1 and "a/b" at 3. Starting at 1 skips the empty prefix before a leading slash.
  for (size_t at = 1; at <= dir.size(); at++) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) continue;
    Fail("cannot create " + part + ": " + std::strerror(errno));
  }
  // EEXIST above also covers a plain file of that name, so the final path is checked here. An
  // empty dir skips the loop and fails at this stat.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(dir + " is not a directory");
}

int Keygen(int argc, char** argv) {
  const Args a = Parse(argc, argv, {"set", "out"}, {"force", "compressed", "no-compressed"});
  if (a.Flag("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!a.positional.empty()) Usage("unexpected argument '" + a.positional[0] + "'");
  // Any number the library knows as a set: it answers -2 for the others.
  const int set = a.Has("set") ? static_cast<int>(ParseNumber("set", a.Required("set"), 0, 255)) : ZELKFHE_PARAMS_DEFAULT;
  const std::string dir = a.Required("out");
  const bool force = a.Flag("force");
  Handle ctx;
  // Creating the context before makeDirs means an unknown set number leaves no directory behind.
  const int rc = zelkfhe_context_new(set, ctx.out());
  if (rc == ZELKFHE_ERR_INVALID_PARAMETER) Usage("--set: the library has no parameter set " + std::to_string(set));
  Check(rc, "context");
  if (a.Flag("compressed") && a.Flag("no-compressed")) Usage("--compressed and --no-compressed exclude each other");
  // Without either flag the set decides: 2 gives true, 0 gives false. An explicit flag overrides
  // that, so set 0 with --compressed gives true.
  const bool compressed = a.Flag("compressed") || (set >= 2 && !a.Flag("no-compressed"));

  struct Out {
    const char* name;
    KeyKind kind;
    int (*serialize)(size_t, uint8_t**, size_t*);
  };
  // The order must match handles[] below, since entry i is serialized from handle i.
  const Out outs[] = {{"secret.key", KeyKind::Secret, zelkfhe_secretkey_serialize},
                      {"public.key", KeyKind::Public, zelkfhe_publickey_serialize},
                      {"bootstrap.key", KeyKind::Bootstrap,
                       compressed ? zelkfhe_bootstrapkey_serialize_compressed : zelkfhe_bootstrapkey_serialize}};
  makeDirs(dir);
  if (!force) {
    for (const Out& o : outs) {
      const std::string path = dir + "/" + o.name;
      struct stat st;
      // lstat does not follow links, so even a dangling symbolic link under one of these names
      // counts as present.
      if (lstat(path.c_str(), &st) == 0) {
        Fail(dir + " already holds a key set (" + o.name + "); not replaced without --force, as nothing "
             "encrypted under it could be decrypted any more");
      }
    }
  }
  // The temporary files first: an unwritable DIR fails before the work.
  std::vector<std::unique_ptr<OutputFile>> files;
  // Borrowed pointers for CommitAll; files owns the objects, and its destructors remove the
  // temporary files if a later step throws.
  std::vector<OutputFile*> all;
  for (const Out& o : outs) {
    // The last argument is force: existing files were already dealt with above, so the constructor
    // need not look for keys again. Only the secret key keeps mode 0600.
    files.push_back(std::make_unique<OutputFile>(dir + "/" + o.name, o.kind == KeyKind::Secret, true));
    all.push_back(files.back().get());
  }

  Handle sk, pk, bsk;
  Check(zelkfhe_keygen_all(ctx.get(), sk.out(), pk.out(), bsk.out()), "key generation");
  const size_t handles[] = {sk.get(), pk.get(), bsk.get()};
  size_t sizes[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; i++) {
    uint8_t* data = nullptr;
    size_t n = 0;
    // The library allocates data; Take copies it into a Bytes and frees the original.
    Check(outs[i].serialize(handles[i], &data, &n), std::string("writing ") + outs[i].name);
    const Bytes framed = FrameKey(outs[i].kind, set, Take(data, n));
    files[i]->Write(framed.data(), framed.size());
    // Counts the header too, so the size reported is that of the file on disk.
    sizes[i] = framed.size();
  }
  CommitAll(all, "key set in " + dir);
  // Reported only after the commit, so a "wrote" line never names a file that was not put in
  // place.
  for (size_t i = 0; i < 3; i++) {
    std::fprintf(stderr, "wrote %s (%s, %zu bytes)\n", files[i]->path().c_str(), KeyKindName(outs[i].kind),
                 sizes[i]);
  }
  return 0;
}

}  // namespace zktool
