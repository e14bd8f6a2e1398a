#!/usr/bin/env bash
# Installs what is missing (Debian packages only), builds, and then runs the
# demo (`scripts/setup.sh demo`) or the whole test suite (`scripts/setup.sh test`).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-demo}
shift || true

PKGS="g++ cmake make libgmp-dev libmpfr-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev libmetis-dev libopenmpi-dev openmpi-bin python3 yosys"
# The test run also builds the libFuzzer targets with clang, tests the Python
# binding (Debian's python3 and pytest) and builds downstream projects against
# an install prefix (pkg-config).
[[ $mode == test ]] && PKGS="$PKGS clang libclang-rt-14-dev python3-pytest pkgconf iverilog"
missing=()
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
# build DIR [cmake options...] [-- targets...]
build() {
  local dir=$1
  shift
  local opts=() targets=()
  while (($#)); do
    if [[ $1 == "--" ]]; then
      shift
      targets=("$@")
      break
    fi
    opts+=("$1")
    shift
  done
  cmake -S . -B "$dir" "${opts[@]}" >/dev/null
  if ((${#targets[@]})); then
    cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j"$jobs"
  fi
}

# Sanitizer builds: -O2 without debug information (faster to build; symbols
# still name every frame of a report).
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")

case "$mode" in
  demo)
    build build -DCMAKE_BUILD_TYPE=Release
    ./build/demo "$@"
    ;;
  test)
    # 1. Release build, warnings are errors, every test except the slow statistical ones.
    build build -DCMAKE_BUILD_TYPE=Release -DZELKFHE_WERROR=ON
    ctest --test-dir build -LE slow --output-on-failure -j"$jobs"
    #    The same build installed into a prefix and used from there: find_package
    #    and pkg-config projects (shared and static), the Python binding.
    tests/package/run.sh build
    # 2. AddressSanitizer + UndefinedBehaviorSanitizer (leak checks on), built
    #    once with clang and libFuzzer's coverage instrumentation: the whole
    #    default suite runs in it, and so do the libFuzzer targets (step 4).
    CC=clang CXX=clang++ build build-asan "${sanitized[@]}" -DZELKFHE_FUZZ=ON \
      -DZELKFHE_BUILD_BENCH=OFF -DZELKFHE_BUILD_EXAMPLES=OFF -DZELKFHE_BUILD_SLOW_TESTS=OFF
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan -LE slow --output-on-failure -j"$jobs"
    # 3. ThreadSanitizer on the concurrency tests (handle registry, shared
    #    encryptors and decryptors, parallel evaluators on one bootstrap key,
    #    the circuit scheduler and its split runs, circuit runs through the
    #    C interface, per-thread error texts).
    build build-tsan "${sanitized[@]}" -DZELKFHE_WERROR=ON -DZELKFHE_SANITIZE=thread \
      -DZELKFHE_BUILD_BENCH=OFF -DZELKFHE_BUILD_EXAMPLES=OFF -DZELKFHE_BUILD_SLOW_TESTS=OFF -- test_capi test_boolgate test_circuit
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -LE slow \
      -R 'Concurren|CapiFrame|ParallelEvaluators|AcrossThreads|SharedEvaluator|CircuitPartial|CCircuit|CLastError' --output-on-failure -j"$jobs"
    # 4. The libFuzzer targets of the deserializers, the object-stream reader
    #    and the circuit parser (built in step 2), each run for a bounded time
    #    (ZELKFHE_FUZZ_SECONDS, default 30); a crash fails the run.
    fuzz/run.sh build-asan "${ZELKFHE_FUZZ_SECONDS:-30}"
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
