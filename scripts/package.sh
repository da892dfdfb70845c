#!/usr/bin/env bash
# Builds the Debian package from the release build (build/release, the one scripts/test.sh checks:
# built when missing, reused as it is when built) and checks it with lintian.
#   build/package/korventaquillar_<version>_amd64.deb          the programs
#   build/package/korventaquillar-dbgsym_<version>_amd64.deb   their debug symbols (.ddeb with
#                                                              debhelper releases that name it so)
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

# One version everywhere: the service reports it, the package and the AppStream release carry it.
version=$(sed -n 's/.*serviceVersion = "\([^"]*\)".*/\1/p' service/version.h)
package_version=$(dpkg-parsechangelog --show-field Version)
metainfo=packaging/org.korventa.quillar.metainfo.xml
if [[ $package_version != "$version" ]] || ! grep -q "<release version=\"$version\"" "$metainfo"; then
  echo "package: service/version.h says $version; debian/changelog ($package_version) and" \
       "$metainfo must name the same version" >&2
  exit 1
fi

echo "== desktop entries and AppStream data"
desktop-file-validate packaging/autostart/korventaquillar-monitor.desktop \
  packaging/applications/korventaquillar-monitor.desktop
appstreamcli validate --no-net "$metainfo"

out=build/package
rm -rf "$out"
mkdir -p "$out"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes=$out/korventaquillar_${version}_$arch.changes

echo "== dpkg-buildpackage"
# Everything it writes goes to $out (debian/rules passes QUILLAR_PACKAGE_DIR to dh_builddeb), not
# to the folder above the repository.
QUILLAR_PACKAGE_DIR=$PWD/$out dpkg-buildpackage --build=binary --no-sign -J"$(nproc)" \
  --buildinfo-option=-u"$out" --changes-option=-u"$out" --changes-file="$changes" \
  --buildinfo-file="$out/korventaquillar_${version}_$arch.buildinfo"
# The staging folders in debian/ go again; the build folder stays (debian/rules keeps it).
debian/rules clean >/dev/null

# The packages as the .changes file lists them: debhelper names the debug symbols' package .deb
# or .ddeb depending on its version.
mapfile -t packages < <(sed -n '/^Files:/,$s/^ .* \(korventaquillar[^ ]*\.d\?deb\)$/\1/p' "$changes")
deb=$out/korventaquillar_${version}_$arch.deb
dbgsym=
for name in "${packages[@]}"; do
  if [[ $name == korventaquillar-dbgsym_* ]]; then dbgsym=$out/$name; fi
done
if [[ ! -f $deb || -z $dbgsym ]]; then
  echo "package: $changes does not list both packages" >&2
  exit 1
fi

echo "== lintian"
lintian --display-info --fail-on error,warning "$deb" "$dbgsym"

echo "package: $deb ($(stat -c %s "$deb") bytes, installed $(dpkg-deb --field "$deb" Installed-Size) KiB)"
echo "package: $dbgsym (the debug symbols, $(stat -c %s "$dbgsym") bytes)"
