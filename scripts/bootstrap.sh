#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Safe to run again: packages already present are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev git
  # libraries the programs link
  libmicrohttpd-dev libgnutls28-dev libjsmn-dev libboost-dev libfmt-dev libp11-kit-dev libassuan-dev
  qt6-base-dev libsystemd-dev libx11-dev libxcb1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  # real peers for the process-level tests
  dbus python3 python3-dbus python3-dbusmock xvfb chromium softhsm2 opensc gnutls-bin
  libnss3-tools ca-certificates nodejs iproute2 util-linux procps curl openssl strace wrk
  nginx-light xdotool python3-gi tint2 openbox gdb firefox-esr
  # the card tests' PC/SC stack: the daemon, a virtual reader that takes a card over TCP, the
  # emulated card's library (its card made from an NSS database) and the card's PKCS#11 module
  pcscd vsmartcard-vpcd libcacard-dev opensc-pkcs11
  # the dialog programs the signing adapter runs (/usr/bin/pinentry): the GTK one shows its
  # dialogs on any X desktop, the terminal one serves sessions without a display. Not
  # pinentry-gnome3: it draws through GNOME's prompter over the session bus, so on a desktop
  # without one (openbox on Xvfb, a bare window manager) it falls back to the terminal and shows
  # nothing, and where it does show, its prompter has two buttons and drops "Allow once"
  pinentry-curses pinentry-gtk2
  # the page tests' site server (tests/browser/login_server.py) checks login tokens with it
  python3-cryptography
  # the Windows build (scripts/windows.sh): MinGW-w64 with POSIX threads, the autotools that
  # rebuild its libraries from Debian's sources, and wine to run the programs and their tests
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix autoconf automake libtool autopoint m4
  texinfo wine wine64
  # the Debian package (scripts/package.sh) and its application icon's renderer
  debhelper dpkg-dev lintian desktop-file-utils appstream librsvg2-bin
)
# npm comes with the machine's Node.js where that has it; Debian's own npm only otherwise.
if ! command -v npm >/dev/null; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "bootstrap: all ${#packages[@]} packages present"
else
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser driver of the page tests and benchmarks: puppeteer-core at the version its lock
# file names, installed again only when the lock file changed.
browser_tests=tests/browser
stamp=$browser_tests/node_modules/.installed-lock
if ! cmp -s "$browser_tests/package-lock.json" "$stamp"; then
  echo "bootstrap: installing the browser driver (npm ci in $browser_tests)"
  npm ci --prefix "$browser_tests" --no-audit --no-fund --loglevel=error
  cp "$browser_tests/package-lock.json" "$stamp"
else
  echo "bootstrap: browser driver present"
fi
