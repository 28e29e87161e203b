#!/usr/bin/env bash
# Builds the Debian package from a build folder's binary, offline (dpkg-deb):
#   scripts/package.sh [BUILD_DIR] [OUT_DIR]        defaults: build, BUILD_DIR/package
# Writes OUT_DIR/tcp-client-driver_<version>_amd64.deb and prints its path on the last line.
#   /usr/lib/tcp-client-driver/   the binary (debug info stripped) and its private libnode.so.108,
#                                 found through the binary's RUNPATH; the machine's Node.js and
#                                 any libnode in /usr are left alone
#   /usr/bin/tcp-client-driver    link to the binary
#   /etc/tcp-client-driver/       config.yaml from etc/ (conffile)
#   /lib/systemd/system/          tcp-client-driver.service (packaging/)
# Depends: dpkg-shlibdeps over the binary and libnode, cached in OUT_DIR by the libraries and
# symbols they import (the scan takes many seconds of CPU). PKG_COMPRESS=gzip|xz|none (xz),
# PKG_COMPRESS_LEVEL=0-9 (dpkg-deb's default).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build}" && pwd)
OUT_DIR=${2:-$BUILD_DIR/package}
COMPRESS=${PKG_COMPRESS:-xz}
NAME=tcp-client-driver
LIBDIR=/usr/lib/$NAME

die() { echo "package: $*" >&2; exit 1; }

BIN=$BUILD_DIR/bin/$NAME
[ -x "$BIN" ] || die "no $BIN: build the target $NAME first"
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
[ -n "$VERSION" ] || VERSION=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
[ -n "$VERSION" ] || die "no project version in $BUILD_DIR/CMakeCache.txt"
ARCH=$(dpkg --print-architecture)

# The libnode the binary was linked against (the unpacked Debian package under .deps, or /usr).
NODE_LIB=$(sed -n 's/^NODE_LIBRARY:FILEPATH=//p' "$BUILD_DIR/CMakeCache.txt")
[ -n "$NODE_LIB" ] && [ -e "$NODE_LIB" ] || die "NODE_LIBRARY not set in $BUILD_DIR/CMakeCache.txt"
NODE_LIB=$(readlink -f "$NODE_LIB")
NODE_SONAME=$(objdump -p "$NODE_LIB" | awk '$1 == "SONAME" {print $2}')
[ -n "$NODE_SONAME" ] || die "no SONAME in $NODE_LIB"

mkdir -p "$OUT_DIR"
OUT_DIR=$(cd "$OUT_DIR" && pwd)
# dpkg-shlibdeps wants the files under debian/<package>/ next to a debian/control.
WORK=$OUT_DIR/tree
STAGE=$WORK/debian/$NAME
rm -rf "$WORK"
mkdir -p "$STAGE/DEBIAN" "$STAGE$LIBDIR" "$STAGE/usr/bin" "$STAGE/etc/$NAME" \
         "$STAGE/lib/systemd/system" "$STAGE/usr/share/doc/$NAME"

objcopy --strip-debug "$BIN" "$STAGE$LIBDIR/$NAME"
chmod 0755 "$STAGE$LIBDIR/$NAME"
install -m 0644 "$NODE_LIB" "$STAGE$LIBDIR/$NODE_SONAME"
ln -s "../lib/$NAME/$NAME" "$STAGE/usr/bin/$NAME"

# The build's RUNPATH points into the checkout; the installed binary looks only in its own folder.
cat > "$WORK/rpath.cmake" <<'EOF'
file(RPATH_SET FILE "${F}" NEW_RPATH "${R}")
EOF
if ! cmake -DF="$STAGE$LIBDIR/$NAME" -DR="$LIBDIR" -P "$WORK/rpath.cmake" >/dev/null 2>&1; then
  command -v patchelf >/dev/null || die "cannot set the RUNPATH (cmake refused; patchelf not installed)"
  patchelf --set-rpath "$LIBDIR" "$STAGE$LIBDIR/$NAME"
fi
runpath=$(objdump -p "$STAGE$LIBDIR/$NAME" | awk '$1 == "RUNPATH" || $1 == "RPATH" {print $2}')
[ "$runpath" = "$LIBDIR" ] || die "RUNPATH is '$runpath', want $LIBDIR"

install -m 0644 "$ROOT/etc/config.yaml" "$STAGE/etc/$NAME/config.yaml"
install -m 0644 "$ROOT/packaging/$NAME.service" "$STAGE/lib/systemd/system/$NAME.service"
install -m 0644 "$ROOT/packaging/README.Debian" "$STAGE/usr/share/doc/$NAME/README.Debian"
install -m 0644 "$ROOT/packaging/copyright" "$STAGE/usr/share/doc/$NAME/copyright"
node_copyright=$(dirname "$NODE_LIB")/../../share/doc/libnode108/copyright
[ -f "$node_copyright" ] || node_copyright=/usr/share/doc/libnode108/copyright
[ -f "$node_copyright" ] || die "no copyright file of libnode108 next to $NODE_LIB"
install -m 0644 "$node_copyright" "$STAGE/usr/share/doc/$NAME/copyright.libnode"
for s in postinst prerm postrm; do
  install -m 0755 "$ROOT/packaging/$s" "$STAGE/DEBIAN/$s"
done
echo "/etc/$NAME/config.yaml" > "$STAGE/DEBIAN/conffiles"

# Runtime libraries: the result depends only on what the two files import, so it is kept.
key=$( { for f in "$STAGE$LIBDIR/$NAME" "$STAGE$LIBDIR/$NODE_SONAME"; do
           objdump -p "$f" | awk '$1 == "NEEDED"'; nm -D --undefined-only "$f"; done
         dpkg-query -W -f='${Package} ${Version}\n' 'lib*' 2>/dev/null; } | sha256sum | cut -c1-16)
cache=$OUT_DIR/shlibdeps.$key
if [ ! -s "$cache" ]; then
  rm -f "$OUT_DIR"/shlibdeps.*
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$NAME" "$NAME" > "$WORK/debian/control"
  if ! ( cd "$WORK" && dpkg-shlibdeps -O -l"$STAGE$LIBDIR" "$STAGE$LIBDIR/$NAME" \
           "$STAGE$LIBDIR/$NODE_SONAME" 2>"$WORK/shlibdeps.err" ) > "$WORK/shlibdeps.out"; then
    cat "$WORK/shlibdeps.err" >&2
    die "dpkg-shlibdeps failed"
  fi
  sed -n 's/^shlibs:Depends=//p' "$WORK/shlibdeps.out" > "$cache.tmp"
  [ -s "$cache.tmp" ] || die "dpkg-shlibdeps found no dependencies"
  mv "$cache.tmp" "$cache"
fi
DEPENDS="$(cat "$cache"), adduser"

SIZE=$(du -sk --exclude=DEBIAN "$STAGE" | cut -f1)
cat > "$STAGE/DEBIAN/control" <<EOF
Package: $NAME
Version: $VERSION
Architecture: $ARCH
Maintainer: tcp-client-driver developers <tcp-client-driver@localhost>
Installed-Size: $SIZE
Depends: $DEPENDS
Section: net
Priority: optional
Description: TCP client data-acquisition driver
 A long-running service that keeps one TCP connection per device server,
 cuts frames out of the byte stream and parses them into point values with
 user-written JavaScript handlers (embedded V8 from a private libnode copy),
 and publishes the points on MQTT, RabbitMQ or Kafka. Device tables come
 from the platform's driver manager over gRPC.
EOF

DEB=$OUT_DIR/${NAME}_${VERSION}_${ARCH}.deb
rm -f "$DEB"
dpkg-deb --root-owner-group -Z"$COMPRESS" ${PKG_COMPRESS_LEVEL:+-z"$PKG_COMPRESS_LEVEL"} --build "$STAGE" "$DEB" >/dev/null
echo "$DEB"
