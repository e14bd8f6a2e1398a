#!/bin/sh
# The zelkfhe tool end to end, as a user runs it: keygen, encryption with the
# public key, evaluation of a circuit, decryption checked against the plain
# result; then the error exits and the atomicity of outputs.
#   zelkfhe_tool_test.sh <zelkfhe binary> <scratch dir>
set -u
tool=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$dir"
mkdir -p "$dir"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect STATUS COMMAND...: runs the command, checks its exit status.
expect() {
  want=$1
  shift
  "$@" >"$dir/out" 2>"$dir/err"
  got=$?
  if [ "$got" -ne "$want" ]; then
    fail "exit $got (want $want): $*"
    cat "$dir/err" >&2
  elif [ "$want" -ne 0 ] && ! [ -s "$dir/err" ]; then
    fail "no message on stderr: $*"
  fi
  if grep -qE '^zelkfhe ([a-z]+): \1:' "$dir/err"; then
    fail "the command's name twice: $(head -1 "$dir/err")"
  fi
}

# says TEXT: the last command's stderr holds TEXT.
says() {
  grep -qF -- "$1" "$dir/err" || fail "no '$1' in: $(cat "$dir/err")"
}

# no_temps DIR...: no temporary output file is left in the directories.
no_temps() {
  if ls -a "$@" | grep -q '\.tmp\.'; then
    fail "a temporary file was left behind: $(ls -a "$@" | grep '\.tmp\.' | tr '\n' ' ')"
  fi
}

# same FILE TEXT: the file holds exactly the line TEXT.
same() {
  if [ "$(cat "$1")" != "$2" ]; then
    fail "$1 holds '$(cat "$1")', want '$2'"
  fi
}

# --help on every command, on stdout, exit 0.
for c in "" keygen encrypt eval decrypt info params; do
  expect 0 "$tool" $c --help
  grep -q "usage: zelkfhe" "$dir/out" || fail "no usage text for '$c --help'"
done
expect 0 "$tool" --version
grep -qE '^zelkfhe [0-9]+\.[0-9]+\.[0-9]+$' "$dir/out" || fail "--version: $(cat "$dir/out")"
# The bootstrap key is public, but not harmless under the sets below 128 bits.
expect 0 "$tool" keygen --help
grep -q "no secret" "$dir/out" && fail "keygen --help calls the bootstrap key no secret"
grep -q "may let" "$dir/out" || fail "keygen --help does not warn about the bootstrap key"
# --bits documents its limit and what a bit costs.
expect 0 "$tool" encrypt --help
grep -q "16777216" "$dir/out" && grep -q "bytes per bit" "$dir/out" || fail "encrypt --help: no limit or cost"

# Keys.
expect 0 "$tool" keygen --set 0 --out "$dir/keys"
[ "$(stat -c %a "$dir/keys/secret.key")" = 600 ] || fail "secret.key mode $(stat -c %a "$dir/keys/secret.key")"
for k in secret public bootstrap; do
  expect 0 "$tool" info "$dir/keys/$k.key"
  grep -q "$k key, parameter set 0" "$dir/out" || fail "info $k.key: $(cat "$dir/out")"
done

# Encryption with the public key (hex and binary) and the secret key.
expect 0 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --hex 5a --out "$dir/a.ct"
expect 0 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --bin 10110111 --out "$dir/b.ct"
expect 0 "$tool" encrypt --key "$dir/keys/secret.key" --bits 12 --hex 0xF3 --out "$dir/c.ct"
printf 'AB' >"$dir/raw"
expect 0 "$tool" encrypt --key "$dir/keys/public.key" --in-file "$dir/raw" --out "$dir/d.ct"
expect 0 "$tool" info "$dir/a.ct"
grep -q "ciphertext vector, parameter set 0, 1 value of 8 bits (widths 8)" "$dir/out" || fail "info a.ct: $(cat "$dir/out")"
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/a.ct"
same "$dir/out" 5a
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/b.ct" --bin
same "$dir/out" 10110111
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/c.ct"
same "$dir/out" 0f3
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/d.ct"
same "$dir/out" 4241

# Error exits: usage errors 2, other failures 1, nothing written.
expect 2 "$tool"
expect 2 "$tool" frobnicate
expect 2 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --hex 5g --out "$dir/x.ct"
expect 2 "$tool" encrypt --key "$dir/keys/public.key" --bits 4 --hex 5a --out "$dir/x.ct"
says "needs 7 bits"
expect 2 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --bin 102 --out "$dir/x.ct"
expect 2 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --out "$dir/x.ct"
expect 2 "$tool" encrypt --key "$dir/keys/public.key" --bits eight --hex 1 --out "$dir/x.ct"
expect 2 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/a.ct" --colour
expect 2 "$tool" keygen --set 3 --out "$dir/keys2"
expect 2 "$tool" keygen --set 255 --out "$dir/keys2"
says "no parameter set 255"
expect 2 "$tool" keygen --set 256 --out "$dir/keys2"
[ -e "$dir/keys2" ] && fail "a refused keygen made its directory"
expect 1 "$tool" encrypt --key "$dir/missing.key" --bits 8 --hex 5a --out "$dir/x.ct"
expect 1 "$tool" encrypt --key "$dir/keys/bootstrap.key" --bits 8 --hex 5a --out "$dir/x.ct"
expect 1 "$tool" decrypt --key "$dir/keys/public.key" --in "$dir/a.ct"
expect 1 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/missing.ct"
expect 1 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/raw"
expect 1 "$tool" info "$dir/raw"
head -c 1000 "$dir/a.ct" >"$dir/short.ct"
expect 1 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/short.ct"
[ -e "$dir/x.ct" ] && fail "a failed command left x.ct"
ls -a "$dir" "$dir/keys" | grep -q '\.tmp\.' && fail "a temporary file was left behind"

# Evaluation: an 8-bit adder (9-bit sum) on the public-key encryptions,
# checked against the plain sum; then again on one thread, quietly, with an
# input encrypted under the secret key.
circ=$here/add8.txt
expect 0 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/a.ct" --in "$dir/b.ct" \
  --out "$dir/sum.ct" --threads 2
grep -q "bootstraps (" "$dir/err" || fail "no progress lines: $(cat "$dir/err")"
grep -q "ms per bootstrap, 2 threads" "$dir/err" || fail "no summary: $(cat "$dir/err")"
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/sum.ct"
same "$dir/out" "$(printf '%03x' $((0x5a + 0xb7)))"
expect 0 "$tool" info "$dir/sum.ct"
grep -q "1 value of 9 bits" "$dir/out" || fail "info sum.ct: $(cat "$dir/out")"
expect 0 "$tool" info "$circ"
grep -q "circuit, 2 input values (widths 8, 8), 1 output value (widths 9), 24 gates, 23 bootstraps (24 before optimization), depth 8" \
  "$dir/out" || fail "info add8.txt: $(cat "$dir/out")"
# The README's run: 0xc8 + 0x5a on four threads.
expect 0 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --hex c8 --out "$dir/r.ct"
expect 0 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/r.ct" --in "$dir/a.ct" \
  --out "$dir/sum3.ct" --threads 4
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/sum3.ct"
same "$dir/out" 122
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/sum3.ct" --bin
same "$dir/out" 100100010
expect 0 "$tool" encrypt --key "$dir/keys/secret.key" --bits 8 --hex ff --out "$dir/e.ct"
expect 0 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/e.ct" --in "$dir/a.ct" \
  --out "$dir/sum2.ct" --threads 1 --quiet
[ -s "$dir/err" ] && fail "--quiet printed: $(cat "$dir/err")"
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/sum2.ct" --bin
same "$dir/out" "$(printf '1%s' 01011001)"

# Evaluation errors: wrong width, wrong number of inputs, a bad circuit, a
# key of the wrong kind; no output file is left.
expect 1 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/a.ct" --in "$dir/d.ct" --out "$dir/y.ct"
grep -q "8 bits wide" "$dir/err" || fail "wrong width message: $(cat "$dir/err")"
expect 2 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/a.ct" --out "$dir/y.ct"
sed 's/^2 1 17 16 32 XOR$/2 1 17 99 32 XOR/' "$circ" >"$dir/bad.txt"
expect 1 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$dir/bad.txt" --in "$dir/a.ct" --in "$dir/b.ct" --out "$dir/y.ct"
grep -q "line 21" "$dir/err" || fail "bad circuit message: $(cat "$dir/err")"
expect 1 "$tool" eval --key "$dir/keys/public.key" --circuit "$circ" --in "$dir/a.ct" --in "$dir/b.ct" --out "$dir/y.ct"
expect 1 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$dir/missing.txt" --in "$dir/a.ct" --in "$dir/b.ct" --out "$dir/y.ct"
[ -e "$dir/y.ct" ] && fail "a failed eval left y.ct"
ls -a "$dir" | grep -q '\.tmp\.' && fail "a temporary file was left behind"

# Decimal output beside hex and binary: 0x122, a value wider than 64 bits, zero.
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/sum3.ct" --dec
same "$dir/out" 290
expect 0 "$tool" encrypt --key "$dir/keys/public.key" --bits 72 --hex 3fffffffffffffffff --out "$dir/w.ct"
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/w.ct" --dec
same "$dir/out" 1180591620717411303423
expect 0 "$tool" encrypt --key "$dir/keys/secret.key" --bin 0000 --out "$dir/z.ct"
expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/z.ct" --dec
same "$dir/out" 0
expect 2 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/z.ct" --dec --bin

# Thread counts: 0 (also the default) is one per CPU this process may run
# on, as taskset restricts it; a negative count is a usage error that says so.
cpus=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
expect 0 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/a.ct" --in "$dir/b.ct" \
  --out "$dir/t0.ct"
says "depth 8, $cpus threads"
if command -v taskset >/dev/null; then
  first=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
  expect 0 taskset -c "$first" "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/a.ct" \
    --in "$dir/b.ct" --out "$dir/t1.ct" --threads 0
  says "depth 8, 1 threads"
  expect 0 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/t1.ct"
  same "$dir/out" "$(printf '%03x' $((0x5a + 0xb7)))"
fi
expect 2 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/a.ct" --in "$dir/b.ct" \
  --out "$dir/t2.ct" --threads -1
says "must be a non-negative number"

# Files that are not regular files: a directory where a file belongs, a FIFO
# (which must not block the reader).
expect 1 "$tool" info "$dir/keys"
says "is a directory"
expect 1 "$tool" decrypt --key "$dir/keys" --in "$dir/a.ct"
says "is a directory"
expect 1 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$dir/keys" --in "$dir/a.ct" --in "$dir/b.ct" \
  --out "$dir/y.ct"
says "is a directory"
mkfifo "$dir/fifo"
expect 1 timeout 20 "$tool" info "$dir/fifo"
says "not a regular file"
expect 1 timeout 20 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/fifo"
says "not a regular file"

# info reads a key's header only; --check reads the whole file through the
# library's readers. A truncated key and a truncated vector have sound headers.
head -c 5000 "$dir/keys/public.key" >"$dir/cut.key"
for f in "$dir/cut.key" "$dir/short.ct"; do
  expect 0 "$tool" info "$f"
  expect 1 "$tool" info --check "$f"
done
for f in "$dir/keys/public.key" "$dir/keys/secret.key" "$dir/a.ct" "$circ"; do
  expect 0 "$tool" info --check "$f"
done
if command -v python3 >/dev/null; then
  # A sparse 512 MiB file behind a bootstrap key's header: reading it whole
  # would take 512 MiB of memory.
  head -c 16 "$dir/keys/bootstrap.key" >"$dir/big.key"
  truncate -s 512M "$dir/big.key"
  rss=$(python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024)' "$tool" info "$dir/big.key") ||
    fail "info big.key failed"
  [ "${rss:-999}" -lt 200 ] || fail "info read the whole of a 512 MiB key file (peak ${rss} MiB)"
  rm -f "$dir/big.key"
fi

# A vector of another parameter set than the key: the message names both
# files (the set field of a set-0 vector set to 1).
cp "$dir/a.ct" "$dir/set1.ct"
printf '\001' | dd of="$dir/set1.ct" bs=1 seek=6 conv=notrunc 2>/dev/null
expect 1 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/set1.ct"
says "set1.ct: a ciphertext vector of parameter set 1, but $dir/keys/secret.key is a key of set 0"
expect 1 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/set1.ct" --in "$dir/b.ct" \
  --out "$dir/y.ct"
says "$dir/keys/bootstrap.key is a key of set 0"

# No output replaces a key file unless --force; the key set stays as it was.
cksum "$dir/keys/"*.key >"$dir/keys.sum"
keys_unchanged() {
  cksum "$dir/keys/"*.key | cmp -s - "$dir/keys.sum" || fail "the key set changed: $1"
}
expect 1 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --hex 5a --out "$dir/keys/secret.key"
says "holds a secret key"
expect 1 "$tool" encrypt --key "$dir/keys/secret.key" --bits 8 --hex 5a --out "$dir/keys/public.key"
says "holds a public key"
expect 1 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/a.ct" --in "$dir/b.ct" \
  --out "$dir/keys/bootstrap.key"
says "holds a bootstrap key"
grep -q "bootstraps" "$dir/err" && fail "eval over a key refused only after evaluating"
keys_unchanged "outputs over key files"
no_temps "$dir" "$dir/keys"
cp "$dir/keys/public.key" "$dir/victim.key"
expect 0 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --hex 5a --out "$dir/victim.key" --force
expect 0 "$tool" info "$dir/victim.key"
grep -q "ciphertext vector" "$dir/out" || fail "--force did not replace victim.key: $(cat "$dir/out")"

# eval with an --out it cannot write fails before evaluating: a missing
# directory, a file in place of the directory, a directory in place of the file.
for out in "$dir/nodir/y.ct" "$dir/raw/y.ct" "$dir/keys"; do
  expect 1 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/a.ct" --in "$dir/b.ct" \
    --out "$out"
  grep -q "bootstraps" "$dir/err" && fail "eval --out $out failed only after evaluating"
done

# keygen: a directory that holds any key file is refused without --force;
# missing parents are made; --force makes a new set.
expect 1 "$tool" keygen --set 0 --out "$dir/keys"
says "--force"
mkdir "$dir/part"
cp "$dir/keys/public.key" "$dir/part/"
expect 1 "$tool" keygen --out "$dir/part"
[ -e "$dir/part/secret.key" ] && fail "keygen wrote into a directory that held public.key"
keys_unchanged "keygen over a key set"
expect 0 "$tool" keygen --out "$dir/new/deep/keys"
cp "$dir/new/deep/keys/secret.key" "$dir/old.secret"
expect 0 "$tool" keygen --out "$dir/new/deep/keys" --force
cmp -s "$dir/new/deep/keys/secret.key" "$dir/old.secret" && fail "keygen --force kept the old secret key"
[ "$(stat -c %a "$dir/new/deep/keys/secret.key")" = 600 ] || fail "secret.key after --force: mode not 0600"
cksum "$dir/new/deep/keys/"*.key >"$dir/new.sum"

# A key set is written whole or not at all: with a file-size limit (the
# bootstrap key does not fit; as a full disk) nothing of a new set is left,
# and an old set replaced with --force stays complete.
limited() {
  (
    trap '' XFSZ
    ulimit -f 20000
    exec "$@"
  )
}
expect 1 limited "$tool" keygen --out "$dir/full"
[ -z "$(ls -A "$dir/full")" ] || fail "a failed keygen left $(ls -A "$dir/full" | tr '\n' ' ')"
expect 1 limited "$tool" keygen --out "$dir/new/deep/keys" --force
cksum "$dir/new/deep/keys/"*.key | cmp -s - "$dir/new.sum" || fail "a failed keygen --force changed the old set"
no_temps "$dir/new/deep/keys"

# Signals: SIGINT, SIGTERM or SIGHUP while an output waits to be renamed (the
# test hook pauses there) ends the command by that signal and leaves neither
# the output nor a temporary file; a key set is all or nothing.
# signalled SIGNAL STATUS COMMAND...
signalled() {
  sig=$1 want=$2
  shift 2
  : >"$dir/sig.err"
  env --default-signal=INT,TERM,HUP ZELKFHE_TOOL_PAUSE_BEFORE_RENAME=30 "$@" >/dev/null 2>"$dir/sig.err" &
  pid=$!
  n=0
  until grep -q "pausing before rename" "$dir/sig.err"; do
    n=$((n + 1))
    if [ "$n" -gt 400 ] || ! kill -0 "$pid" 2>/dev/null; then
      fail "never paused before renaming: $* ($(cat "$dir/sig.err"))"
      kill -KILL "$pid" 2>/dev/null
      wait "$pid"
      return
    fi
    sleep 0.05
  done
  kill -s "$sig" "$pid"
  wait "$pid"
  got=$?
  [ "$got" -eq "$want" ] || fail "SIG$sig: exit $got (want $want): $*"
}
signalled INT 130 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --hex 5a --out "$dir/s1.ct"
[ -e "$dir/s1.ct" ] && fail "SIGINT left s1.ct"
signalled TERM 143 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$circ" --in "$dir/a.ct" \
  --in "$dir/b.ct" --out "$dir/s2.ct" --quiet
[ -e "$dir/s2.ct" ] && fail "SIGTERM left s2.ct"
signalled HUP 129 "$tool" keygen --out "$dir/new/deep/keys" --force
cksum "$dir/new/deep/keys/"*.key | cmp -s - "$dir/new.sum" || fail "a keygen ended by SIGHUP changed the old set"
signalled TERM 143 "$tool" keygen --out "$dir/fresh"
[ -z "$(ls -A "$dir/fresh" 2>/dev/null)" ] || fail "a keygen ended by SIGTERM left $(ls -A "$dir/fresh" | tr '\n' ' ')"
no_temps "$dir" "$dir/new/deep/keys"

# Where users start: keygen without --set makes keys of the default set (2),
# and the README's sequence runs on them: two random bytes encrypted with the
# public key, added by the 8-bit adder, decrypted.
expect 0 "$tool" keygen --out "$dir/keysd"
expect 0 "$tool" info "$dir/keysd/bootstrap.key"
grep -q "bootstrap key, parameter set 2" "$dir/out" || fail "default keygen: $(cat "$dir/out")"
x=$((RANDOM % 256)) y=$((RANDOM % 256))
expect 0 "$tool" encrypt --key "$dir/keysd/public.key" --bits 8 --hex "$(printf %02x $x)" --out "$dir/dx.ct"
expect 0 "$tool" encrypt --key "$dir/keysd/public.key" --bits 8 --hex "$(printf %02x $y)" --out "$dir/dy.ct"
expect 0 "$tool" eval --key "$dir/keysd/bootstrap.key" --circuit "$circ" --in "$dir/dx.ct" --in "$dir/dy.ct" \
  --out "$dir/dsum.ct" --threads 4
expect 0 "$tool" decrypt --key "$dir/keysd/secret.key" --in "$dir/dsum.ct" --dec
same "$dir/out" "$((x + y))"
# A key of set 2 with a vector of set 0 is refused, naming both files.
expect 1 "$tool" decrypt --key "$dir/keysd/secret.key" --in "$dir/a.ct"

# The parameters of every set, as text and as the estimator's JSON: three
# sets, set 2 the default, every instance of it at 128 bits or more.
expect 0 "$tool" params
grep -q "set 2: S128F64 (default)" "$dir/out" || fail "params: $(head -3 "$dir/out")"
expect 0 "$tool" params --json
if command -v python3 >/dev/null; then
  python3 - "$dir/out" <<'PY' || fail "params --json"
import json, sys
doc = json.load(open(sys.argv[1]))
sets = {s["id"]: s for s in doc["sets"]}
assert sorted(sets) == [0, 1, 2] and sets[2]["default"] and sets[2]["name"] == "S128F64", sets.keys()
for s in doc["sets"]:
    assert s["instances"], s["name"]
    for i in s["instances"]:
        assert {"name", "n", "q", "sigma", "secret", "m"} <= set(i), i
assert all(i["estimated_bits"] >= 128 for i in sets[2]["instances"])
assert any(i["estimated_bits"] < 128 for i in sets[0]["instances"])
PY
fi
expect 0 "$tool" params --set 0
grep -q "BELOW\|below 128" "$dir/out" || fail "params --set 0 does not say it is below 128 bits"
expect 2 "$tool" params --set 9

# The script that makes the test circuits explains itself.
if command -v python3 >/dev/null; then
  expect 0 python3 "$here/gen_circuit.py" --help
  grep -q "gen_circuit.py NAME circuit" "$dir/out" || fail "gen_circuit.py --help: $(cat "$dir/out")"
  expect 2 python3 "$here/gen_circuit.py" nosuch circuit
fi
# Key sets and key-file integrity. A second key set (compressed bootstrap
# key): its files never combine with the first set's, and every message names
# both files. A damaged key file is refused; files of the earlier format
# (tests/data/v1) still work, with a warning.
expect 0 "$tool" keygen --set 0 --compressed --out "$dir/other"
[ "$(stat -c %s "$dir/other/bootstrap.key")" -lt "$(stat -c %s "$dir/keys/bootstrap.key")" ] ||
  fail "the compressed bootstrap key is not smaller"
expect 1 "$tool" decrypt --key "$dir/other/secret.key" --in "$dir/a.ct"
grep -q "$dir/a.ct and $dir/other/secret.key belong to different key sets" "$dir/err" ||
  fail "decrypt with another set's key: $(cat "$dir/err")"
[ -s "$dir/out" ] && fail "decrypt with another set's key printed $(cat "$dir/out")"
expect 1 "$tool" eval --key "$dir/other/bootstrap.key" --circuit "$circ" --in "$dir/r.ct" --in "$dir/a.ct" \
  --out "$dir/y.ct" --quiet
grep -q "$dir/r.ct and $dir/other/bootstrap.key belong to different key sets" "$dir/err" ||
  fail "eval with another set's key: $(cat "$dir/err")"
[ -e "$dir/y.ct" ] && fail "a refused eval left y.ct"
# The compressed key evaluates its own set's inputs right.
expect 0 "$tool" encrypt --key "$dir/other/public.key" --bits 8 --hex c8 --out "$dir/o1.ct"
expect 0 "$tool" encrypt --key "$dir/other/public.key" --bits 8 --hex 5a --out "$dir/o2.ct"
expect 0 "$tool" eval --key "$dir/other/bootstrap.key" --circuit "$circ" --in "$dir/o1.ct" --in "$dir/o2.ct" \
  --out "$dir/osum.ct" --quiet
expect 0 "$tool" decrypt --key "$dir/other/secret.key" --in "$dir/osum.ct"
same "$dir/out" 122
# One byte changed anywhere in a key file: header, body, checksum.
size=$(stat -c %s "$dir/keys/secret.key")
for pos in 9 16 20 30 40 100 1000 6000 $((size - 40)) $((size - 33)) $((size - 1)); do
  cp "$dir/keys/secret.key" "$dir/mut.key"
  printf '\377' | dd of="$dir/mut.key" bs=1 seek="$pos" conv=notrunc 2>/dev/null
  cmp -s "$dir/mut.key" "$dir/keys/secret.key" && printf '\001' | dd of="$dir/mut.key" bs=1 seek="$pos" conv=notrunc 2>/dev/null
  expect 1 "$tool" decrypt --key "$dir/mut.key" --in "$dir/a.ct"
  [ -s "$dir/out" ] && fail "a key changed at byte $pos decrypted to $(cat "$dir/out")"
done
grep -q "corrupted" "$dir/err" || fail "damaged key message: $(cat "$dir/err")"
head -c $(($(stat -c %s "$dir/keys/public.key") - 1)) "$dir/keys/public.key" >"$dir/mut.key"
expect 1 "$tool" encrypt --key "$dir/mut.key" --bits 8 --hex 5a --out "$dir/x.ct"
[ -e "$dir/x.ct" ] && fail "a damaged key encrypted"
data=$here/../data/v1
expect 0 "$tool" decrypt --key "$data/secret.key" --in "$data/a.ct"
same "$dir/out" a
grep -q "no key-set identifier" "$dir/err" || fail "no warning for the earlier format: $(cat "$dir/err")"
expect 0 "$tool" encrypt --key "$data/public.key" --bits 4 --hex 6 --out "$dir/old.ct"
expect 0 "$tool" decrypt --key "$data/secret.key" --in "$dir/old.ct"
same "$dir/out" 6

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
rm -rf "$dir"
echo "zelkfhe tool: all checks passed"
