#!/usr/bin/env bash
# Builds the Debian package of kestro-proxy from a build directory.
# Usage: scripts/package.sh [build-dir] [output-dir]
#
# The build directory (default "build") is configured if it is not yet, with
# the tests off, and only the kestro-proxy target is built; a directory that
# already holds an up-to-date build is used as it is. The package is written
# to the output directory (default: the build directory, where it replaces
# the packages of earlier builds); its path is the only line on the standard
# output, build logs go to the standard error.
#
# The package version is derived from the version text of the built binary
# (`kestro-proxy --version`), so it names the same build values: the CMake
# cache values KESTRO_VERSION, KESTRO_COMMIT and KESTRO_DATE, by default from
# `git describe`. Set DEBFULLNAME and DEBEMAIL to name the maintainer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD="${1:-build}"
OUT="${2:-$BUILD}"
# shellcheck source=packaging/deb-version.sh
source "$root/packaging/deb-version.sh"

bash scripts/install-deps.sh --with-packaging >&2

# The optimisation the benchmark measures (Release, -O3: at -O2 HTTP/2 costs
# a few per cent more CPU), with debug information for the unstripped copy.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DKESTRO_BUILD_TESTS=OFF >&2
fi
cmake --build "$BUILD" --target kestro-proxy --parallel "${KESTRO_JOBS:-$(nproc)}" >&2
bin="$BUILD/src/cmd/proxy/kestro-proxy"

text=$("$bin" --version)
text="${text#kestro-proxy version }"
kestro_version_parts "$text"
version=$(kestro_deb_version "$KESTRO_V" "$KESTRO_C" "$KESTRO_D")
dpkg --validate-version "$version"
arch=$(dpkg --print-architecture)
maintainer="${DEBFULLNAME:-kestro maintainers} <${DEBEMAIL:-maintainers@kestro.invalid}>"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 022
# dpkg-shlibdeps wants debian/control and the package's tree, with its
# DEBIAN directory, under debian/<package>.
mkdir -p "$work/debian"
printf 'Source: kestro-proxy\n\nPackage: kestro-proxy\nArchitecture: any\n' > "$work/debian/control"
pkg="$work/debian/kestro-proxy"
install -d -m 0755 "$pkg/DEBIAN"

install -D -m 0755 "$bin" "$pkg/usr/bin/kestro-proxy"
# The shipped binary carries no debug information; the build directory keeps
# the unstripped one.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/kestro-proxy"
install -D -m 0644 packaging/proxy.yml "$pkg/etc/kestro/proxy/proxy.yml"
install -d -m 0755 "$pkg/var/lib/kestro"
install -d -m 0700 "$pkg/var/lib/kestro/proxy"
install -D -m 0644 packaging/kestro-proxy.service "$pkg/lib/systemd/system/kestro-proxy.service"
install -D -m 0644 packaging/kestro-proxy.bash-completion \
  "$pkg/usr/share/bash-completion/completions/kestro-proxy"
install -d -m 0755 "$pkg/usr/share/man/man8"
gzip -9n < packaging/kestro-proxy.8 > "$pkg/usr/share/man/man8/kestro-proxy.8.gz"
chmod 0644 "$pkg/usr/share/man/man8/kestro-proxy.8.gz"

depends=$(cd "$work" && dpkg-shlibdeps -O debian/kestro-proxy/usr/bin/kestro-proxy)
depends="${depends#shlibs:Depends=}"
if [ -z "$depends" ]; then
  echo "package: no dependencies found for $bin" >&2
  exit 1
fi

for f in postinst prerm postrm; do
  install -m 0755 "packaging/$f" "$pkg/DEBIAN/$f"
done
printf '/etc/kestro/proxy/proxy.yml\n' > "$pkg/DEBIAN/conffiles"
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) > "$pkg/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@INSTALLED_SIZE@|$size|" -e "s|@DEPENDS@|$depends|" packaging/control.in > "$pkg/DEBIAN/control"
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/conffiles" "$pkg/DEBIAN/md5sums"

mkdir -p "$OUT"
if [ $# -lt 2 ]; then
  rm -f "$OUT"/kestro-proxy_*_"$arch".deb
fi
deb="$OUT/kestro-proxy_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >&2
echo "package: built $deb ($text)" >&2
echo "$deb"
