#!/bin/sh
# zelkfhe-mpi end to end on this one machine: generated circuits evaluated by
# 2 and 3 ranks must decrypt to the plain results and to the single-process
# `zelkfhe eval` results; then the failures: a rank without its key, a
# malformed circuit, a wrong input, a rank that dies. Each must end the whole
# job with a message and a non-zero status and leave no output file.
#   zelkfhe_mpi_test.sh <zelkfhe> <zelkfhe-mpi> <mpiexec> <scratch dir>
set -u
tool=$1
mpitool=$2
mpiexec=$3
dir=$4
here=$(cd "$(dirname "$0")" && pwd)
gen="python3 $here/gen_circuit.py"
rm -rf "$dir"
mkdir -p "$dir"
failures=0
# Open MPI refuses root and counts slots by cores unless told otherwise.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1
run_mpi() {
  np=$1
  shift
  "$mpiexec" --allow-run-as-root --oversubscribe --bind-to none -np "$np" "$mpitool" "$@"
}

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect STATUS COMMAND...: runs the command, checks its exit status and that a failure says why.
expect() {
  want=$1
  shift
  "$@" >"$dir/out" 2>"$dir/err"
  got=$?
  if [ "$want" = nonzero ]; then
    if [ "$got" -eq 0 ]; then
      fail "exit 0 (want non-zero): $*"
    elif ! [ -s "$dir/err" ]; then
      fail "no message on stderr: $*"
    fi
  elif [ "$got" -ne "$want" ]; then
    fail "exit $got (want $want): $*"
    cat "$dir/err" >&2
  fi
}

# ranked: every message of the tool in the last run names the rank that wrote it.
ranked() {
  if grep '^zelkfhe-mpi' "$dir/err" | grep -qvE '^zelkfhe-mpi: rank [0-9]+: '; then
    fail "a message without its rank: $(grep '^zelkfhe-mpi' "$dir/err" | grep -vE '^zelkfhe-mpi: rank [0-9]+: ' | head -1)"
  fi
}

# no_output FILE: neither the file nor a temporary of it exists.
no_output() {
  if ls "$1"* >/dev/null 2>&1 || ls "$(dirname "$1")"/.*"$(basename "$1")"* >/dev/null 2>&1; then
    fail "output left behind: $(ls -a "$(dirname "$1")" | grep "$(basename "$1")")"
  fi
}

# decrypts_to VECTOR EXPECTED
decrypts_to() {
  "$tool" decrypt --key "$dir/keys/secret.key" --in "$1" >"$1.plain" 2>"$dir/err" || fail "decrypt $1: $(cat "$dir/err")"
  $gen check "$2" "$1.plain" || fail "$1 decrypts to $(tr '\n' ' ' <"$1.plain")"
}

expect 0 "$mpitool" --help
grep -q "usage: mpirun -np R zelkfhe-mpi eval" "$dir/out" || fail "no usage text"
expect 0 "$tool" keygen --set 0 --out "$dir/keys"

for name in adder mul wide; do
  $gen $name circuit >"$dir/$name.txt"
  $gen $name expect >"$dir/$name.expect"
  ins=""
  k=0
  $gen $name inputs >"$dir/$name.inputs"
  while read -r bits hex; do
    expect 0 "$tool" encrypt --key "$dir/keys/public.key" --bits "$bits" --hex "$hex" --out "$dir/$name.in$k"
    ins="$ins --in $dir/$name.in$k"
    k=$((k + 1))
  done <"$dir/$name.inputs"
  # shellcheck disable=SC2086
  expect 0 "$tool" eval --key "$dir/keys/bootstrap.key" --circuit "$dir/$name.txt" $ins --out "$dir/$name.one" --threads 2 --quiet
  decrypts_to "$dir/$name.one" "$dir/$name.expect"
  for np in 2 3; do
    # shellcheck disable=SC2086
    expect 0 run_mpi $np eval --key "$dir/keys/bootstrap.key" --circuit "$dir/$name.txt" $ins \
      --out "$dir/$name.np$np" --threads 1
    grep -q "bytes between ranks" "$dir/err" || fail "no summary: $(cat "$dir/err")"
    decrypts_to "$dir/$name.np$np" "$dir/$name.expect"
    cmp -s "$dir/$name.one.plain" "$dir/$name.np$np.plain" || fail "$name: $np ranks differ from one process"
  done
done

# The key sent by rank 0 in chunks; outputs as before, nothing printed with --quiet.
expect 0 run_mpi 3 eval --broadcast-key --key "$dir/keys/bootstrap.key" --circuit "$dir/adder.txt" \
  --in "$dir/adder.in0" --in "$dir/adder.in1" --out "$dir/adder.bcast" --threads 1 --quiet
[ -s "$dir/err" ] && fail "--quiet printed: $(cat "$dir/err")"
decrypts_to "$dir/adder.bcast" "$dir/adder.expect"

# Node-local keys: "{rank}" in --key; rank 2 has none.
for r in 0 1; do
  mkdir -p "$dir/node$r"
  ln -s "$dir/keys/bootstrap.key" "$dir/node$r/bootstrap.key"
done
adder_in="--in $dir/adder.in0 --in $dir/adder.in1"
# shellcheck disable=SC2086
expect nonzero run_mpi 3 eval --key "$dir/node{rank}/bootstrap.key" --circuit "$dir/adder.txt" $adder_in \
  --out "$dir/fail1.out" --threads 1
grep -q "rank 2: .*node2/bootstrap.key" "$dir/err" || fail "missing key: $(cat "$dir/err")"
ranked
no_output "$dir/fail1.out"
# ... and the same paths work where every rank has its key.
# shellcheck disable=SC2086
expect 0 run_mpi 2 eval --key "$dir/node{rank}/bootstrap.key" --circuit "$dir/adder.txt" $adder_in \
  --out "$dir/adder.local" --threads 1 --quiet
decrypts_to "$dir/adder.local" "$dir/adder.expect"
# ... and a rank whose key belongs to another key set ends the job, naming
# its key file and the input it does not fit.
expect 0 "$tool" keygen --set 0 --out "$dir/foreign"
mkdir -p "$dir/node2"
ln -s "$dir/foreign/bootstrap.key" "$dir/node2/bootstrap.key"
# shellcheck disable=SC2086
expect 1 run_mpi 3 eval --key "$dir/node{rank}/bootstrap.key" --circuit "$dir/adder.txt" $adder_in \
  --out "$dir/fail5.out" --threads 1 --quiet
grep -q "rank 2: .*node2/bootstrap.key and .*adder.in0 belong to different key sets" "$dir/err" ||
  fail "foreign key: $(cat "$dir/err")"
no_output "$dir/fail5.out"

# A malformed circuit: one message with the line, status 1.
sed 's/ MAJ$/ MAJX/' "$dir/adder.txt" >"$dir/bad.txt"
# shellcheck disable=SC2086
expect 1 run_mpi 2 eval --key "$dir/keys/bootstrap.key" --circuit "$dir/bad.txt" $adder_in --out "$dir/fail2.out"
grep -q "line" "$dir/err" || fail "malformed circuit: $(cat "$dir/err")"
[ "$(grep -c zelkfhe-mpi "$dir/err")" -eq 1 ] || fail "malformed circuit reported more than once: $(cat "$dir/err")"
ranked
no_output "$dir/fail2.out"

# Inputs: one of the wrong width, one unreadable, one of another parameter set.
expect 1 run_mpi 2 eval --key "$dir/keys/bootstrap.key" --circuit "$dir/adder.txt" --in "$dir/adder.in0" \
  --in "$dir/mul.in0" --out "$dir/fail3.out"
grep -q "8 bits" "$dir/err" || fail "wrong width: $(cat "$dir/err")"
ranked
expect 1 run_mpi 2 eval --key "$dir/keys/bootstrap.key" --circuit "$dir/adder.txt" --in "$dir/adder.in0" \
  --in "$dir/nothing.ct" --out "$dir/fail3.out"
ranked
cp "$dir/adder.in1" "$dir/set1.in"
printf '\001' | dd of="$dir/set1.in" bs=1 seek=6 conv=notrunc 2>/dev/null
expect 1 run_mpi 2 eval --key "$dir/keys/bootstrap.key" --circuit "$dir/adder.txt" --in "$dir/adder.in0" \
  --in "$dir/set1.in" --out "$dir/fail3.out"
grep -q "rank 0: .*set1.in: a ciphertext vector of parameter set 1, but $dir/keys/bootstrap.key is a key of set 0" \
  "$dir/err" || fail "set mismatch: $(cat "$dir/err")"
no_output "$dir/fail3.out"
# Usage errors: status 2 as for zelkfhe eval, reported once, by rank 0: a
# missing --in, a missing --out, thread counts that are not counts.
for extra in "--in $dir/adder.in0 --out x" "$adder_in" "$adder_in --out x --threads many" \
  "$adder_in --out x --threads -1"; do
  # shellcheck disable=SC2086
  expect 2 run_mpi 2 eval --key "$dir/keys/bootstrap.key" --circuit "$dir/adder.txt" $extra
  [ "$(grep -c '^zelkfhe-mpi' "$dir/err")" -eq 1 ] || fail "usage error reported more than once: $(cat "$dir/err")"
  ranked
done
grep -q "must be a non-negative number" "$dir/err" || fail "--threads -1: $(cat "$dir/err")"

# --out is checked before the run: never over a key file without --force, and
# a directory that does not exist fails at once.
cksum "$dir/keys/bootstrap.key" >"$dir/bsk.sum"
# shellcheck disable=SC2086
expect 1 run_mpi 2 eval --key "$dir/keys/bootstrap.key" --circuit "$dir/adder.txt" $adder_in \
  --out "$dir/keys/bootstrap.key" --threads 1
grep -q "rank 0: .*holds a bootstrap key" "$dir/err" || fail "--out over a key: $(cat "$dir/err")"
grep -q "bootstraps" "$dir/err" && fail "--out over a key refused only after the run"
cksum "$dir/keys/bootstrap.key" | cmp -s - "$dir/bsk.sum" || fail "zelkfhe-mpi replaced the bootstrap key"
# shellcheck disable=SC2086
expect 1 run_mpi 2 eval --key "$dir/keys/bootstrap.key" --circuit "$dir/adder.txt" $adder_in \
  --out "$dir/nodir/out" --threads 1
grep -q "rank 0: .*nodir" "$dir/err" || fail "--out in a missing directory: $(cat "$dir/err")"
grep -q "bootstraps" "$dir/err" && fail "--out in a missing directory failed only after the run"
cp "$dir/keys/public.key" "$dir/victim.key"
# shellcheck disable=SC2086
expect 0 run_mpi 2 eval --key "$dir/keys/bootstrap.key" --circuit "$dir/adder.txt" $adder_in \
  --out "$dir/victim.key" --threads 1 --quiet --force
decrypts_to "$dir/victim.key" "$dir/adder.expect"

# Threads per rank by default: the CPUs the rank may run on (one, under taskset).
if command -v taskset >/dev/null; then
  first=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
  # shellcheck disable=SC2086
  expect 0 taskset -c "$first" "$mpiexec" --allow-run-as-root --oversubscribe --bind-to none -np 2 "$mpitool" eval \
    --key "$dir/keys/bootstrap.key" --circuit "$dir/adder.txt" $adder_in --out "$dir/adder.pinned"
  grep -q "2 ranks x 1 threads" "$dir/err" || fail "default threads under taskset: $(grep 'ranks x' "$dir/err")"
  decrypts_to "$dir/adder.pinned" "$dir/adder.expect"
fi

# A rank that dies during the run: the job ends non-zero, no output. The
# circuit is large enough (about 800 bootstraps, seconds of work) to be still running when
# rank 1 is killed right after the run started.
$gen wide64x16 circuit >"$dir/long.txt"
k=0
$gen wide64x16 inputs >"$dir/long.inputs"
while read -r bits hex; do
  expect 0 "$tool" encrypt --key "$dir/keys/public.key" --bits "$bits" --hex "$hex" --out "$dir/long.in$k"
  k=$((k + 1))
done <"$dir/long.inputs"
run_mpi 2 eval --key "$dir/keys/bootstrap.key" --circuit "$dir/long.txt" --in "$dir/long.in0" --in "$dir/long.in1" \
  --out "$dir/fail4.out" --threads 1 >"$dir/out" 2>"$dir/err" &
job=$!
victim=""
for _ in $(seq 1 600); do
  # The rank-1 process of this job: our binary, started with our output path.
  grep -q "eval: " "$dir/err" 2>/dev/null || { sleep 0.05; continue; }
  for p in /proc/[0-9]*; do
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -q "$dir/fail4.out" || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "OMPI_COMM_WORLD_RANK=1" || continue
    [ "$(readlink "$p/exe")" = "$(readlink -f "$mpitool")" ] && victim=${p#/proc/}
  done
  [ -n "$victim" ] && break
  sleep 0.05
done
if [ -n "$victim" ]; then
  kill -9 "$victim"
  wait "$job"
  status=$?
  [ "$status" -ne 0 ] || fail "job with a dead rank exited 0"
  no_output "$dir/fail4.out"
else
  wait "$job"
  fail "rank 1 of the run not found"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
rm -rf "$dir"
echo "zelkfhe-mpi: all checks passed"
