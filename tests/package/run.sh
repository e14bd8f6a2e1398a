#!/usr/bin/env bash
# Installs a build of zelkfhe into a fresh prefix and uses it as another
# project would: a find_package project and pkg-config command lines, each
# linked against the shared and the static library, then run; and the Python
# binding imported from the prefix.
#   tests/package/run.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "${2:-$build/package-check}")
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libzelkfhe.a | head -1)")

# The installed CMake package and pkg-config file must not name the build.
if grep -rl -e "$build" -e "$(realpath "$here/../..")" "$libdir/cmake" "$libdir/pkgconfig"; then
  echo "installed package files name the build or source tree" >&2
  exit 1
fi

check_static() {  # the binary must not need libzelkfhe.so
  if readelf -d "$1" | grep -q 'libzelkfhe\.so'; then
    echo "$1 is linked against the shared library" >&2
    exit 1
  fi
}

# 1. find_package
cmake -S "$here/find_package" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/app_shared"
"$work/cmake/app_static"
check_static "$work/cmake/app_static"

# 2. pkg-config, with the C compiler driver only
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc=${CC:-cc}
# shellcheck disable=SC2046
$cc -std=c99 -o "$work/pc_shared" "$here/app.c" $(pkg-config --cflags --libs zelkfhe) \
  -Wl,-rpath,"$(pkg-config --variable=libdir zelkfhe)"
"$work/pc_shared"
static_libs=$(pkg-config --static --libs zelkfhe)
# shellcheck disable=SC2086
$cc -std=c99 -o "$work/pc_static" "$here/app.c" $(pkg-config --cflags zelkfhe) ${static_libs/-lzelkfhe/-l:libzelkfhe.a}
"$work/pc_static"
check_static "$work/pc_static"
# the static link line README.md gives, word for word but for the prefix and
# the program (and without -lmetis for a build that found no METIS)
readme_line=$(grep -m1 '^cc app.c -I/opt/zelkfhe/include /opt/zelkfhe/lib/libzelkfhe.a' "$here/../../README.md")
if [[ $static_libs != *-lmetis* ]]; then
  readme_line=${readme_line/ -lmetis/}
fi
readme_line=${readme_line//\/opt\/zelkfhe\/lib/$libdir}
readme_line=${readme_line//\/opt\/zelkfhe/$prefix}
readme_line=${readme_line/#cc app.c/$cc -o $work/readme_static $here/app.c}
echo "README's static line: $readme_line"
$readme_line
"$work/readme_static"

# 3. as a subproject: configured only (building it is the library's own build)
cmake -S "$here/subproject" -B "$work/sub" -DZELKFHE_SOURCE_DIR="$here/../.." >/dev/null

# 4. every tool the build made is installed, and finds the installed library
for built in zelkfhe zelkfhe-mpi; do
  if [[ -x $build/$built && ! -x $prefix/bin/$built ]]; then
    echo "$built was built but not installed into $prefix/bin" >&2
    exit 1
  fi
done
for tool in "$prefix"/bin/*; do
  [[ -f $tool ]] || continue
  if ldd "$tool" | grep -q 'libzelkfhe.*not found'; then
    echo "installed $(basename "$tool") does not find libzelkfhe.so" >&2
    exit 1
  fi
done
if [[ -x $prefix/bin/zelkfhe ]]; then
  "$prefix/bin/zelkfhe" --help >/dev/null
fi

# 5. the Python binding from the prefix
PYTHONPATH=$prefix/lib/python3/dist-packages /usr/bin/python3 -c \
  'import zelkfhe, sys; print("python: zelkfhe", zelkfhe.version(), "from", zelkfhe.__file__)'
# the binding found the installed library, not a build tree
PYTHONPATH=$prefix/lib/python3/dist-packages /usr/bin/python3 -c \
  'import os, sys, zelkfhe._capi as c; sys.exit(0 if os.path.realpath(c.path).startswith(sys.argv[1]) else "loaded " + c.path)' \
  "$(realpath "$prefix")"
PYTHONPATH=$prefix/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/../../examples/demo.py" 100 55
echo "package check: every downstream build ran"
