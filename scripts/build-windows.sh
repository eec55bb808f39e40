#!/usr/bin/env bash
# Builds the 64-bit Windows program on this Debian 12 machine: installs the cross tools (MinGW-w64,
# POSIX thread model) and Wine, builds libssh and libsodium from Debian's source packages into a
# prefix of their own (build-win-deps/, kept between runs), cross-compiles vorn.exe (static: it needs
# only Windows' own DLLs) and writes build-win/vorn-windows-x64.zip.
#
#   scripts/build-windows.sh                 the program and the zip
#   scripts/build-windows.sh --deps-only     only the tools and the dependency prefix
#   scripts/build-windows.sh --tests         also the unit and SSH suites for Windows (run under Wine)
#
# VORN_WIN_BUILD names the build folder (default build-win), VORN_WIN_DEPS the prefix,
# VORN_WIN_BUILD_TYPE CMake's build type (default Release), VORN_WIN_DEBUG_FLAGS the compile flags of a
# Debug build (default -g).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

deps_only=0
tests=0
for a in "$@"; do
  case "$a" in
    --deps-only) deps_only=1 ;;
    --tests) tests=1 ;;
    *) echo "build-windows: unknown argument $a" >&2; exit 2 ;;
  esac
done

build=${VORN_WIN_BUILD:-$here/build-win}
deps=${VORN_WIN_DEPS:-$here/build-win-deps}
host=x86_64-w64-mingw32
sysroot=/usr/$host
say() { echo "build-windows: $*" >&2; }

# ---- tools ----------------------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools libgcrypt-mingw-w64-dev libz-mingw-w64-dev wine64
  cmake ninja-build dpkg-dev autoconf automake libtool zip googletest libfmt-dev nlohmann-json3-dev libcli11-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# `apt-get source` needs source lines for this machine's own Debian archives: a file of our own
srclist=/etc/apt/sources.list.d/vorn-deb-src.sources
need_update=0
if [ ! -f "$srclist" ]; then
  if [ "$(id -u)" -ne 0 ]; then say "no deb-src line ($srclist); run as root"; exit 1; fi
  cat >"$srclist" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  need_update=1
fi
if ((${#missing[@]})) || [ "$need_update" = 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then say "missing packages (${missing[*]}); run as root"; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  if ((${#missing[@]})); then
    say "installing ${missing[*]}"
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# ---- dependencies ---------------------------------------------------------------------------------
mkdir -p "$deps/src"
# Fetches Debian's source package $1 into $deps/src/$1 and sets `fetched_dir` and `fetched_version`.
# The newest version offered (the security archive's, when there is one) is tried first; where it
# does not download, the next older one, so the build goes on with the newest source that can be had.
fetch_source() {
  local name=$1 dir=$deps/src/$1 v versions
  mkdir -p "$dir"
  versions=$(apt-cache showsrc "$name" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -Vr | uniq)
  [ -n "$versions" ] || { say "no source package $name (is the deb-src line there?)"; return 1; }
  for v in $versions; do
    if [ ! -d "$dir/$v" ]; then
      rm -rf "$dir/tmp" && mkdir -p "$dir/tmp"
      if ! (cd "$dir/tmp" && apt-get source -qq "$name=$v" >/dev/null 2>"$dir/fetch.log"); then
        say "$name: source $v could not be fetched ($(grep -m1 -E 'Err|E:' "$dir/fetch.log" || tail -1 "$dir/fetch.log")); trying the next older one"
        continue
      fi
      local unpacked
      unpacked=$(find "$dir/tmp" -mindepth 1 -maxdepth 1 -type d | head -1)
      mv "$unpacked" "$dir/$v"
      rm -rf "$dir/tmp"
    fi
    fetched_dir=$dir/$v
    fetched_version=$v
    return 0
  done
  say "$name: no source version could be fetched"
  return 1
}

export PATH="/usr/lib/wine:$PATH"
cc=$host-gcc-posix
cxx=$host-g++-posix

if [ ! -f "$deps/.libssh-done" ]; then
  fetch_source libssh
  src=$fetched_dir ver=$fetched_version
  # (the server part too: it holds ssh_send_keepalive, the client's keep-alive)
  say "building libssh $ver (static, gcrypt backend)"
  rm -rf "$deps/src/libssh-build"
  cmake -S "$src" -B "$deps/src/libssh-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_FIND_ROOT_PATH="$sysroot" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_INSTALL_PREFIX="$deps" \
    -DBUILD_SHARED_LIBS=OFF -DWITH_GCRYPT=ON -DWITH_ZLIB=ON -DWITH_GSSAPI=OFF -DWITH_SERVER=ON \
    -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF -DWITH_PCAP=OFF \
    -DGCRYPT_LIBRARY="$sysroot/lib/libgcrypt.a" -DGCRYPT_ERROR_LIBRARY="$sysroot/lib/libgpg-error.a" \
    -DZLIB_LIBRARY="$sysroot/lib/libz.a" -DZLIB_INCLUDE_DIR="$sysroot/include" >"$deps/src/libssh.log" 2>&1 ||
    { tail -30 "$deps/src/libssh.log"; exit 1; }
  cmake --build "$deps/src/libssh-build" -j"$(nproc)" >>"$deps/src/libssh.log" 2>&1 &&
    cmake --install "$deps/src/libssh-build" >>"$deps/src/libssh.log" 2>&1 ||
    { tail -30 "$deps/src/libssh.log"; exit 1; }
  echo "$ver" >"$deps/.libssh-done"
fi
say "libssh $(cat "$deps/.libssh-done") (Debian source package) in $deps"

if [ ! -f "$deps/.libsodium-done" ]; then
  fetch_source libsodium
  src=$fetched_dir ver=$fetched_version
  say "building libsodium $ver (static)"
  (cd "$src" && { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; } &&
    ./configure --host=$host CC="$cc" --prefix="$deps" --disable-shared --enable-static >/dev/null &&
    make -j"$(nproc)" >/dev/null && make install >/dev/null) >"$deps/src/libsodium.log" 2>&1 ||
    { tail -30 "$deps/src/libsodium.log"; exit 1; }
  echo "$ver" >"$deps/.libsodium-done"
fi

# cpp-httplib: Debian's installed header declares only its shared library; the whole header comes
# from the source package
if [ ! -f "$deps/include/httplib.h" ]; then
  fetch_source cpp-httplib
  mkdir -p "$deps/include"
  cp "$fetched_dir/httplib.h" "$deps/include/httplib.h"
fi
# fmt, nlohmann-json and CLI11 are header-only for Windows: Debian's Linux headers serve as they are,
# from the prefix (the compiler must not see the rest of /usr/include)
mkdir -p "$deps/include"
for h in fmt nlohmann CLI; do
  rm -rf "${deps:?}/include/$h"
  cp -a "/usr/include/$h" "$deps/include/$h"
done
[ "$deps_only" = 1 ] && { say "dependencies ready in $deps"; exit 0; }

# ---- the program --------------------------------------------------------------------------------
# The page is built by the Linux build's npm step (the same embedding as on Linux)
[ -d frontend/node_modules ] || scripts/setup.sh

targets=(vorn)
testing=OFF
if [ "$tests" = 1 ]; then
  testing=ON
  targets+=(windows-suites)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${VORN_WIN_BUILD_TYPE:-Release}" \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" -DVORN_WIN_DEPS="$deps" \
  -DBUILD_TESTING=$testing -DVORN_WERROR=ON "-DCMAKE_CXX_FLAGS_DEBUG=${VORN_WIN_DEBUG_FLAGS:--g}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

stage=$build/vorn-windows-x64
rm -rf "$stage" "$build/vorn-windows-x64.zip"
mkdir -p "$stage"
$host-strip -o "$stage/vorn.exe" "$build/vorn.exe"
cp "$here/docs/windows.txt" "$stage/README.txt" 2>/dev/null || true
(cd "$build" && zip -qr vorn-windows-x64.zip vorn-windows-x64)
say "wrote $build/vorn-windows-x64.zip (libssh $(cat "$deps/.libssh-done"), libsodium $(cat "$deps/.libsodium-done"))"
