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
}

# same FILE TEXT: the file holds exactly the line TEXT.
same() {
  if [ "$(cat "$1")" != "$2" ]; then
    fail "$1 holds '$(cat "$1")', want '$2'"
  fi
}

# --help on every command, on stdout, exit 0.
for c in "" keygen encrypt eval decrypt info; do
  expect 0 "$tool" $c --help
  grep -q "usage: zelkfhe" "$dir/out" || fail "no usage text for '$c --help'"
done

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
expect 2 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --bin 102 --out "$dir/x.ct"
expect 2 "$tool" encrypt --key "$dir/keys/public.key" --bits 8 --out "$dir/x.ct"
expect 2 "$tool" encrypt --key "$dir/keys/public.key" --bits eight --hex 1 --out "$dir/x.ct"
expect 2 "$tool" decrypt --key "$dir/keys/secret.key" --in "$dir/a.ct" --colour
expect 2 "$tool" keygen --set 9 --out "$dir/keys2"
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
