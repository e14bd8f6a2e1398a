#!/usr/bin/env bash
# Runs every fuzz target of a ZELKFHE_FUZZ build for a bounded time.
#   fuzz/run.sh <build dir> [seconds per target, default 30]
# Seeds are generated into <build dir>/fuzz-corpus/seeds, findings go to
# <build dir>/fuzz-artifacts; the script fails on the first crash, leak,
# timeout or sanitizer report.
set -euo pipefail
build=${1:?usage: fuzz/run.sh <build dir> [seconds]}
secs=${2:-30}
corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
mkdir -p "$corpus" "$artifacts"
ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/fuzz_make_seeds" "$corpus/seeds"
for t in object_stream secretkey publickey bootstrapkey bootstrapkey_compressed ciphertext vector circuit blif byteciphertext; do
  mkdir -p "$corpus/$t"
  # A bootstrap key is far larger than any useful mutation: fuzz its prefix,
  # at full seed length from the start (the framing and first keys).
  extra=(-max_len=65536)
  [[ $t == bootstrapkey || $t == bootstrapkey_compressed ]] && extra=(-max_len=131072 -len_control=0)
  # A byte ciphertext (eight bits, 68 KB) needs room for its whole form.
  [[ $t == byteciphertext ]] && extra=(-max_len=131072)
  echo "fuzzing $t for ${secs}s"
  log=$artifacts/$t.log
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$t" -max_total_time="$secs" "${extra[@]}" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/${t}-" "$corpus/$t" "$corpus/seeds/$t" >"$log" 2>&1 ||
    status=$?
  grep -E "DONE|stat::number_of_executed_units" "$log" || true
  if [[ $status -ne 0 ]]; then
    tail -n 60 "$log" >&2
    echo "fuzz target $t failed (status $status); inputs in $artifacts" >&2
    exit 1
  fi
done
