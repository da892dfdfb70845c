#!/usr/bin/env bash
# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (cmake/mingw-w64-x86_64.cmake) and
# runs the results under wine.
#
# Usage: scripts/windows.sh [build]      deps, then the project built in build/windows
#        scripts/windows.sh test [args]  build, then the Windows tests under wine (ctest args)
#        scripts/windows.sh deps         the third-party libraries, built from Debian's sources
#        scripts/windows.sh check-deps   deps, and tests/windows/deps_check.cpp run under wine
#
# deps builds GMP, Nettle, libtasn1, GnuTLS, libmicrohttpd, fmt and GoogleTest from the sources
# of Debian's own packages (apt-get source) as static Windows libraries into one prefix, and adds
# the header-only libraries (nlohmann_json, Boost's uuid headers, jsmn) copied from the build
# machine's packages. The prefix lives in a cache outside the checkout, under a key made of the
# source versions and the compiler's: a complete prefix for the key is reused as it is. A prefix
# is complete once tests/windows/deps_check.cpp, built against it, has passed under wine; an
# unfinished build goes on from the first library it had not finished.
#   cache: ${QUILLAR_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korventaquillar-windows}
# It installs no package itself: scripts/bootstrap.sh does. It adds a deb-src entry for Debian's
# own suites when apt has none (as root; otherwise it stops and says so).
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
toolchain=$checkout/cmake/mingw-w64-x86_64.cmake

host=x86_64-w64-mingw32
jobs=2
# Raise when a library's build flags below change: the key then names a new prefix.
recipe=1
# Debian's source packages built here, in build order.
sources=(gmp nettle libtasn1-6 gnutls28 libmicrohttpd fmtlib googletest)
# Build-machine packages whose headers are copied into the prefix (Boost's: the versioned
# package behind libboost-dev).
boost_headers=$(dpkg-query -S /usr/include/boost/version.hpp 2>/dev/null | sed 's/[:,].*//')
header_packages=(nlohmann-json3-dev "${boost_headers:-libboost-dev}" libjsmn-dev)
compiler_packages=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)

cache_root=${QUILLAR_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korventaquillar-windows}

die() {
  echo "windows: $*" >&2
  exit 1
}

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }'; }

# --- apt's source entries ------------------------------------------------------------------------

have_sources() {
  local p
  for p in "${sources[@]}"; do
    [[ $(apt-cache showsrc --only-source "$p" 2>/dev/null) == *$'\nVersion: '* ]] || return 1
  done
}

# Debian's own entries (the deb822 stanzas signed with Debian's archive key or pointing at a
# Debian archive, and the one-line entries of sources.list) again as deb-src.
add_deb_src() {
  local list=/etc/apt/sources.list.d/korventaquillar-src
  local -a stanzas=(/etc/apt/sources.list.d/*.sources)
  if [[ -e ${stanzas[0]} ]] && grep -qs '^Types:.*\bdeb\b' "${stanzas[@]}"; then
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:([^\n]*[ \t])?deb([ \t\n]|$)/ && /debian-archive-keyring|URIs:[^\n]*debian/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "${stanzas[@]}" >"$list.sources"
    [[ -s $list.sources ]] || rm -f "$list.sources"
  fi
  if [[ -f /etc/apt/sources.list ]] && grep -qs '^deb[[:space:]]' /etc/apt/sources.list; then
    sed -n 's/^deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list >"$list.list"
  fi
  [[ -s $list.sources || -s $list.list ]] || die "found no Debian deb entry to mirror as deb-src"
  echo "windows: added Debian's deb-src entries ($list.*); apt-get update"
  apt-get update -q >/dev/null
}

ensure_sources() {
  have_sources && return
  if [[ $(id -u) -ne 0 ]]; then
    die "apt has no deb-src entry for Debian's suites, and only root may add one" \
      "(a deb-src line or Types: deb-src stanza beside the deb ones, then apt-get update)"
  fi
  add_deb_src
  have_sources || die "apt-cache showsrc still finds no source of: ${sources[*]}"
}

# --- the cache key -------------------------------------------------------------------------------

# Newest version apt offers of a source package.
source_version() {
  local newest="" v
  while read -r v; do
    if [[ -z $newest ]] || dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
  done < <(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p')
  echo "$newest"
}

installed_version() {
  dpkg-query -W -f='${Status} ${Version}\n' "$1" 2>/dev/null |
    sed -n 's/^install ok installed //p'
}

declare -A version
compute_key() {
  local p missing=()
  for p in "${sources[@]}"; do version[$p]=$(source_version "$p"); done
  for p in "${header_packages[@]}" "${compiler_packages[@]}"; do
    version[$p]=$(installed_version "$p")
    [[ -n ${version[$p]} ]] || missing+=("$p")
  done
  ((${#missing[@]} == 0)) || die "missing packages (scripts/bootstrap.sh installs them): ${missing[*]}"
  versions_text=$(
    echo "recipe $recipe"
    for p in "${sources[@]}" "${header_packages[@]}" "${compiler_packages[@]}"; do
      echo "$p ${version[$p]}"
    done
  )
  local gcc=${version[g++-mingw-w64-x86-64-posix]}
  key=gcc${gcc%%-*}-$(sha256sum <<<"$versions_text" | cut -c1-16)
  cache=$cache_root/$key
  prefix=$cache/prefix
  work=$cache/work
  logs=$cache/logs
}

# --- building ------------------------------------------------------------------------------------

# Runs a build step niced, its output in the library's log.
step() {
  nice -n 19 "$@" >>"$log" 2>&1
}

fetch_source() {
  local pkg=$1 dir=$work/src/$1
  rm -rf "$dir"
  mkdir -p "$work/download" "$work/src"
  (cd "$work/download" && apt-get source -q --download-only "$pkg=${version[$pkg]}") >>"$log" 2>&1
  local dsc
  dsc=$(ls "$work/download/${pkg}_${version[$pkg]#*:}.dsc")
  step dpkg-source -x "$dsc" "$dir"
  src=$dir
}

autotools_flags() {
  echo --host=$host --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" --prefix="$prefix" \
    --enable-static --disable-shared --disable-dependency-tracking
}

# Compilers and search paths of the autotools builds: the prefix only, with GCC's own headers.
set_autotools_env() {
  autotools_env=(
    CC=$host-gcc-posix CXX=$host-g++-posix
    CFLAGS=-O2 CXXFLAGS=-O2
    CPPFLAGS=-I$prefix/include LDFLAGS="-L$prefix/lib"
    PKG_CONFIG=pkg-config PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
    PKG_CONFIG_SYSROOT_DIR=
  )
}

in_build_dir() {
  mkdir -p "$src/_windows"
  cd "$src/_windows"
}

build_gmp() {
  # Debian's patch drops the documentation (not in its source) from configure.ac/Makefile.am, so
  # the build files are made again, as Debian's own build does. The plain x86_64 host selects
  # GMP's generic x86-64 code, not code tuned for the build machine's processor.
  (cd "$src" && step autoreconf -fi)
  in_build_dir
  step env "${autotools_env[@]}" ../configure $(autotools_flags)
  step make -j$jobs
  step make install
}

build_nettle() {
  in_build_dir
  # The tools, examples and test suite are left out; the fat build picks AES-NI and the like at
  # run time.
  step env "${autotools_env[@]}" ../configure $(autotools_flags) --enable-fat \
    --disable-documentation --disable-openssl
  step make -j$jobs all-here
  step make install-headers install-static install-pkgconfig
}

build_libtasn1-6() {
  in_build_dir
  step env "${autotools_env[@]}" ../configure $(autotools_flags) --disable-doc \
    --disable-valgrind-tests
  # The library only: the command-line tools are not needed.
  step make -j$jobs -C lib
  step make -C lib install
}

build_gnutls28() {
  # Debian's patches change configure.ac and gnulib's Makefile.am, so the build files are made
  # again as Debian's build does (its gettext-0.20 m4 files removed first, gtk-doc skipped).
  (cd "$src" && rm -f $(grep -rl gettext-0.20 m4/) && step env GTKDOCIZE=true autoreconf -fi)
  in_build_dir
  step env "${autotools_env[@]}" ../configure $(autotools_flags) \
    --without-p11-kit --without-idn --with-included-unistring --disable-doc --disable-tests \
    --disable-tools --disable-cxx --without-tpm --without-tpm2 --disable-nls \
    --without-zlib --without-brotli --without-zstd --disable-libdane --disable-guile \
    --disable-full-test-suite --disable-valgrind-tests --disable-manpages
  step make -j$jobs
  step make install
  # Its header declares the library's variables (gnutls_free and the like) dllimport for every
  # Windows program, which only a GnuTLS DLL satisfies: a program linking the static library
  # fails with undefined __imp_gnutls_free. This prefix has no DLL, so the header imports nothing.
  local header=$prefix/include/gnutls/gnutls.h
  grep -q '^#if !defined(GNUTLS_INTERNAL_BUILD) && defined(_WIN32)$' "$header" ||
    { echo "gnutls.h no longer has the dllimport condition this script rewrites" >>"$log"; return 1; }
  sed -i 's|^#if !defined(GNUTLS_INTERNAL_BUILD) && defined(_WIN32)$|#if 0 /* static library */|' \
    "$header"
}

build_libmicrohttpd() {
  in_build_dir
  # Its configure links a test program with -lgnutls alone, which a static GnuTLS does not
  # satisfy: the libraries GnuTLS needs come in LIBS.
  local gnutls_libs
  gnutls_libs=$(PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --static --libs-only-l gnutls)
  step env "${autotools_env[@]}" LIBS="$gnutls_libs" ../configure $(autotools_flags) \
    --with-gnutls="$prefix" \
    --enable-https --disable-doc --disable-examples --disable-curl --disable-nls
  step make -j$jobs -C src/include
  step make -j$jobs -C src/microhttpd
  step make -C src/include install
  step make -C src/microhttpd install
  step make install-pkgconfigDATA
  # Its .pc names -lgnutls alone for a static link and leaves out Winsock, which the library
  # calls itself: GnuTLS comes in as a package (with its own libraries) and ws2_32 is added.
  sed -i -e 's/^Requires.private:.*/Requires.private: gnutls/' \
    -e 's/^Libs.private:.*/Libs.private: -lws2_32/' "$prefix/lib/pkgconfig/libmicrohttpd.pc"
}

cmake_build() {
  step cmake -S "$src" -B "$src/_windows" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQUILLAR_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  step cmake --build "$src/_windows" -j$jobs
  step cmake --install "$src/_windows"
}

build_fmtlib() {
  cmake_build -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_googletest() {
  cmake_build -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# nlohmann_json and jsmn whole; of Boost, the uuid headers and the Boost headers they include
# (found by the Windows compiler itself), and boost/version.hpp that find_package(Boost) reads.
copy_headers() {
  cp -a /usr/include/nlohmann /usr/include/jsmn.h "$prefix/include/"
  mkdir -p "$prefix/share/cmake" "$prefix/lib/pkgconfig"
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  # Debian's nlohmann_json.pc names /usr/include outright: this one names the prefix.
  { sed '/^Cflags:/d' /usr/share/pkgconfig/nlohmann_json.pc; echo 'Cflags: -I${prefix}/include'; } \
    >"$prefix/lib/pkgconfig/nlohmann_json.pc"

  local scan=$work/boost-scan
  rm -rf "$scan"
  mkdir -p "$scan/include"
  ln -s /usr/include/boost "$scan/include/boost"
  local h
  for h in /usr/include/boost/uuid/*.hpp /usr/include/boost/version.hpp; do
    echo "#include <${h#/usr/include/}>"
  done >"$scan/all.cpp"
  (cd "$scan" && $host-g++-posix -std=c++20 -M -MT x -I include all.cpp) |
    tr ' \\' '\n\n' | sed -n 's|^include/boost/|boost/|p' | sort -u >"$scan/headers"
  (cd /usr/include && cp --parents $(cat "$scan/headers") "$prefix/include/")
  echo "$(wc -l <"$scan/headers") Boost headers" >>"$log"
}

# The .pc files name the prefix relative to themselves, so the prefix can move; libtool's .la
# files (absolute paths, not used by CMake or pkg-config) go, and so does the debugging
# information (Nettle's configure adds -ggdb3 whatever CFLAGS say: 9 MB per library).
finish_prefix() {
  local pc
  for pc in "$prefix"/lib/pkgconfig/*.pc; do
    sed -i -e '/^prefix=/d' -e "s|$prefix|\${prefix}|g" -e '1i prefix=${pcfiledir}/../..' "$pc"
  done
  find "$prefix/lib" -name '*.la' -delete
  $host-strip --strip-debug "$prefix"/lib/*.a
  PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --static --libs gnutls libmicrohttpd \
    >/dev/null || die "pkg-config cannot read the prefix's gnutls and libmicrohttpd"
}

build_all() {
  mkdir -p "$prefix/include" "$work" "$logs"
  printf '%s\n' "$versions_text" >"$cache/versions"
  set_autotools_env
  local started p t0
  started=$(now)
  echo "windows: building the Windows libraries into $prefix (logs in $logs)"
  for p in "${sources[@]}"; do
    log=$logs/$p.log
    if [[ -f $work/$p.done ]]; then
      echo "  $p ${version[$p]}: built by an earlier, unfinished run"
      continue
    fi
    t0=$(now)
    : >"$log"
    # A subshell of its own (not a condition) so that its first failing step ends it.
    set +e
    (
      set -e
      fetch_source "$p"
      "build_$p"
    )
    local rc=$?
    set -e
    if ((rc != 0)); then
      echo "windows: building $p failed; the end of $log:" >&2
      tail -n 30 "$log" >&2
      exit 1
    fi
    touch "$work/$p.done"
    printf '  %-14s %-22s %4s s\n' "$p" "${version[$p]}" "$(seconds_since "$t0")"
  done
  log=$logs/headers.log
  : >"$log"
  t0=$(now)
  copy_headers
  finish_prefix
  printf '  %-37s %4s s\n' "header-only libraries" "$(seconds_since "$t0")"
  echo "windows: libraries built in $(seconds_since "$started") s"
}

stage_deps() {
  command -v $host-g++-posix >/dev/null || die "no $host-g++-posix: run scripts/bootstrap.sh"
  ensure_sources
  compute_key
  reused=no
  if [[ -f $cache/complete ]]; then
    reused=yes
    echo "Windows libraries: reused $prefix"
    return
  fi
  build_all
  # A prefix is complete once a program built against it has run: the stamp comes last.
  run_check
  # The sources and build trees are large; the prefix, the logs and the versions stay.
  if [[ -z ${QUILLAR_WINDOWS_KEEP_WORK:-} ]]; then rm -rf "$work"; fi
  touch "$cache/complete"
  echo "Windows libraries: built $prefix"
}

# --- running under wine --------------------------------------------------------------------------

# A private, throw-away wine prefix for this run: no Mono or Gecko installer, no menu entries.
start_wine() {
  wine_home=$(mktemp -d)
  export WINEPREFIX=$wine_home/wine WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
  trap stop_wine EXIT
  # Made up front, so its messages (no 32-bit wine, and the like) stay out of the check's output.
  wineboot --init >/dev/null 2>&1 || die "wine could not make its prefix in $WINEPREFIX"
}

stop_wine() {
  wineserver -k 2>/dev/null || true
  rm -rf "$wine_home"
}

# Builds tests/windows with the toolchain file against the prefix and runs it under wine.
run_check() {
  command -v wine >/dev/null || die "no wine: run scripts/bootstrap.sh"
  local dir=$checkout/build/windows-deps-check
  echo "== check: tests/windows/deps_check.cpp ($dir)"
  mkdir -p "$dir"
  # --fresh: nothing found in another prefix stays in the cache.
  nice -n 19 cmake --fresh -S tests/windows -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQUILLAR_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release >"$dir/build.log" 2>&1 ||
    { cat "$dir/build.log" >&2; die "configuring the check failed"; }
  nice -n 19 cmake --build "$dir" -j$jobs >>"$dir/build.log" 2>&1 ||
    { tail -n 40 "$dir/build.log" >&2; die "building the check failed"; }
  # Windows' own DLLs only: a MinGW runtime or library DLL (lib*.dll) would have to ship beside.
  local dlls
  dlls=$($host-objdump -p "$dir/deps_check.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -f)
  echo "DLLs imported by deps_check.exe:" $dlls
  if grep -i '^lib' <<<"$dlls"; then die "deps_check.exe needs DLLs that Windows does not have"; fi
  start_wine
  # Through ctest, so the toolchain's emulator setting is what runs it.
  local rc=0
  ctest --test-dir "$dir" -V --timeout 300 >"$dir/ctest.log" 2>&1 || rc=$?
  sed -n 's/^1: //p' "$dir/ctest.log" |
    grep -v '^Test command:\|^Working Directory:\|^Environment variables:\|^Test timeout' || true
  ((rc == 0)) || die "the check failed under wine (ctest's account: $dir/ctest.log)"
  echo "windows: the check passed under wine"
  stop_wine
  trap - EXIT
}

stage_check_deps() {
  stage_deps
  # A prefix built just now has been checked already.
  if [[ $reused == yes ]]; then run_check; fi
}

# --- the project ---------------------------------------------------------------------------------

build_dir=$checkout/build/windows

# Configures build/windows with the toolchain file and the prefix (Ninja, like the Linux
# presets) and builds it niced; the compiler's account goes to build/windows/build.log.
stage_build() {
  stage_deps
  command -v ninja >/dev/null || die "no ninja: run scripts/bootstrap.sh"
  local t0
  t0=$(now)
  mkdir -p "$build_dir"
  echo "== build: $build_dir"
  # A cache made against another prefix (other library versions) is configured afresh.
  local fresh=()
  if [[ -f $build_dir/CMakeCache.txt ]] &&
    ! grep -qxF "QUILLAR_WINDOWS_PREFIX:PATH=$prefix" "$build_dir/CMakeCache.txt"; then
    fresh=(--fresh)
  fi
  nice -n 19 cmake "${fresh[@]}" -S "$checkout" -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUILLAR_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build_dir/configure.log" 2>&1 ||
    { cat "$build_dir/configure.log" >&2; die "configuring $build_dir failed"; }
  nice -n 19 cmake --build "$build_dir" -j$jobs >"$build_dir/build.log" 2>&1 ||
    { grep -B2 -A12 -m5 'error\|FAILED' "$build_dir/build.log" >&2 || tail -n 40 "$build_dir/build.log" >&2
      die "building $build_dir failed (the whole account: $build_dir/build.log)"; }
  echo "windows: built in $(seconds_since "$t0") s"
  report_sizes
}

# What was built, and that none of it needs a DLL Windows does not have.
report_sizes() {
  local file dlls bad=0
  echo "Windows programs built (bytes, DLLs imported):"
  while IFS= read -r file; do
    dlls=$($host-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -fu | tr '\n' ' ')
    printf '  %10s  %-40s %s\n' "$(stat -c %s "$file")" "${file#"$build_dir"/}" "$dlls"
    if grep -qiw 'lib[^ ]*\.dll' <<<"$dlls"; then bad=1; fi
  done < <(find "$build_dir" \( -path "$build_dir/wine" -o -name CMakeFiles \) -prune -o \
    \( -name '*.exe' -o -name '*.dll' \) -type f -print | sort)
  ((bad == 0)) || die "a program needs a MinGW or library DLL that Windows does not have"
}

stop_test_wine() {
  exec 3>&-
  wineserver -k 2>/dev/null || true
  rm -f "$build_dir/wine-keeper"
  if [[ -n ${xvfb_pid:-} ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  xvfb_pid=
}

# One X display for the whole run (wine shows visible windows only on one), chosen by Xvfb.
start_test_display() {
  command -v Xvfb >/dev/null || die "no Xvfb: run scripts/bootstrap.sh"
  local number_file=$build_dir/xvfb-display
  rm -f "$number_file"
  Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 >"$number_file" 2>/dev/null &
  xvfb_pid=$!
  local tries=0
  while [[ ! -s $number_file ]]; do
    ((++tries < 100)) || die "Xvfb did not start"
    sleep 0.1
  done
  export DISPLAY=:$(head -n1 "$number_file")
}

# The Windows tests under wine through ctest (the toolchain's emulator): a private wine prefix in
# the build folder, made afresh for each run, one Xvfb, and no crash dialog.
stage_test() {
  stage_build
  command -v wine >/dev/null || die "no wine: run scripts/bootstrap.sh"
  local t0
  t0=$(now)
  export WINEPREFIX=$build_dir/wine WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
  trap stop_test_wine EXIT
  start_test_display
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  # The server and wine's own background programs (services.exe, rpcss.exe, explorer.exe ...)
  # keep the output of the wine that started them open: started by a test, they would hold that
  # test's output, and ctest would wait for them to end. So they are started here, with their
  # output on /dev/null, and kept running for the whole run by a program that waits for the
  # end of a pipe this script holds.
  wineserver -p </dev/null >/dev/null 2>&1
  wineboot --init >/dev/null 2>&1 || die "wine could not make its prefix in $WINEPREFIX"
  keeper=$build_dir/wine-keeper
  rm -f "$keeper"
  mkfifo "$keeper"
  wine cmd /c "set /p line=" <"$keeper" >/dev/null 2>&1 &
  exec 3>"$keeper"
  # A crash would otherwise open winedbg's dialog and wait for a click that never comes.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >/dev/null 2>&1 || die "could not turn off wine's crash dialog"
  echo "== test: ctest --test-dir $build_dir (wine prefix $WINEPREFIX)"
  local rc=0
  nice -n 19 ctest --test-dir "$build_dir" --output-on-failure -j$jobs --timeout 300 "$@" ||
    rc=$?
  stop_test_wine
  trap - EXIT
  echo "windows: tests ran in $(seconds_since "$t0") s"
  return $rc
}

case ${1:-build} in
  build) stage_build ;;
  test) shift; stage_test "$@" ;;
  deps) stage_deps ;;
  check-deps) stage_check_deps ;;
  *)
    sed -n '5,8p' "$0" | sed 's/^# //' >&2
    exit 2
    ;;
esac
