#!/usr/bin/env bash
# Installs a build of libqrv into a scratch prefix and builds the examples
# against it as a user would: with pkg-config and a plain compiler command,
# and as a CMake project with find_package(qrv). Both programs then run on
# the installed library (and the software adapter).
#   build_examples.sh BUILD_DIR EXAMPLES_DIR CC CMAKE SOFTDEV_DIR
set -euo pipefail
build=$1 examples=$2 cc=$3 cmake=$4 softdev=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/qrv-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAILED: $*" >&2; exit 1; }

# Whether a program loads the installed libqrv (with the environment given).
loads_installed() {
    local lib
    lib=$(env "${@:2}" ldd "$1" | awk '$1 == "libqrv.so.2" {print $3}')
    [[ -n "$lib" && "$(realpath "$lib")" == "$(realpath "$libdir/libqrv.so.2")" ]]
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# What is installed, and what is not.
libdir=$(dirname "$(find "$prefix" -name 'libqrv.so.2' -print -quit)")
[[ -n "$libdir" && -L "$libdir/libqrv.so" && -f "$prefix/include/qrv/api/qrv_def.h" ]] ||
    fail "libqrv.so.2, its development link or the headers are not installed"
[[ -z "$(find "$prefix" -name 'libibverbs*' -o -name 'libsoftknem*')" ]] ||
    fail "softdev is installed"
soname=$(objdump -p "$libdir/libqrv.so.2" | awk '/SONAME/ {print $2}')
[[ "$soname" == libqrv.so.2 ]] || fail "soname '$soname'"

# pkg-config: the flags carry the include directory and the library only.
export PKG_CONFIG_PATH=$libdir/pkgconfig
cflags=$(pkg-config --cflags qrv)
libs=$(pkg-config --libs qrv)
[[ "$cflags" != *-W* && "$cflags" != *-fsanitize* ]] || fail "pkg-config flags: $cflags"
"$cc" -Wall -Werror -o "$work/hello_pkgconfig" "$examples/qrv_hello.c" $cflags $libs

# find_package: the examples directory as a project of its own.
"$cmake" -S "$examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
         -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Werror" >/dev/null
"$cmake" --build "$work/examples" >/dev/null

export QRV_SOFTDEV_FABRIC=qrv-package-$$

# The installed programs find the installed library by themselves.
for program in "$prefix"/bin/*; do
    loads_installed "$program" LD_LIBRARY_PATH="$softdev" ||
        fail "$program does not find the installed library"
done

export LD_LIBRARY_PATH=$softdev:$libdir
for program in "$work/hello_pkgconfig" "$work/examples/qrv_hello"; do
    loads_installed "$program" || fail "$program does not load the installed library"
    [[ "$("$program")" == *"progress passes ran the callback"* ]] || fail "$program did not run"
done
echo "package ok: pkg-config and find_package builds run from $prefix"
