#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a Debian 12 machine, as root.
# Idempotent: installs only what is missing, never removes a package (the machine's Node.js stays).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

PKGS=(
  build-essential cmake pkg-config ca-certificates curl git ccache python3
  mosquitto mosquitto-clients rabbitmq-server etcd-server etcd-client
  libmosquitto-dev librabbitmq-dev librdkafka-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libyaml-cpp-dev nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev zlib1g-dev
  libre2-dev libboost-dev libgoogle-perftools-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus
  libuv1 libc-ares2 libnghttp2-14 libbrotli1 libicu72 libssl3
  dpkg-dev binutils systemd
)

log() { printf '[install-deps] %s\n' "$*" >&2; }

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  apt-get update -qq
  if apt-get install -s --no-install-recommends "${missing[@]}" | grep -q '^Remv '; then
    apt-get install -s --no-install-recommends "${missing[@]}" | grep '^Remv ' >&2
    log "apt would remove packages: refusing"
    exit 1
  fi
  # keep postinst scripts from starting distro services (RabbitMQ/epmd would bind every interface)
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && made_policy=1
  fi
  rc=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
  [ $made_policy = 1 ] && rm -f /usr/sbin/policy-rc.d
  [ $rc = 0 ] || exit $rc
else
  log "all ${#PKGS[@]} packages present"
fi

# V8 comes from Debian's libnode; installing libnode-dev would replace the machine's Node.js, so the
# two packages are unpacked into a private prefix instead.
LIBNODE_ROOT="$ROOT/.deps/libnode"
if [ ! -e "$LIBNODE_ROOT/usr/include/node/v8.h" ] || ! ls "$LIBNODE_ROOT"/usr/lib/*/libnode.so.108 >/dev/null 2>&1; then
  if dpkg-query -W -f='${Status}\n' libnode-dev 2>/dev/null | grep -q '^install ok installed$'; then
    log "libnode-dev installed system-wide; using /usr"
  else
    log "unpacking libnode108 + libnode-dev into $LIBNODE_ROOT"
    tmp=$(mktemp -d)
    ( cd "$tmp" && apt-get download libnode108 libnode-dev >/dev/null 2>&1 ) || {
      apt-get update -qq; ( cd "$tmp" && apt-get download libnode108 libnode-dev ); }
    rm -rf "$LIBNODE_ROOT"; mkdir -p "$LIBNODE_ROOT"
    for f in "$tmp"/*.deb; do dpkg -x "$f" "$LIBNODE_ROOT"; done
    rm -rf "$tmp"
  fi
fi

# JavaScript libraries bundled into the binary
if [ -f scriptlib/package-lock.json ]; then
  if [ ! -d scriptlib/node_modules ] || [ scriptlib/package-lock.json -nt scriptlib/node_modules/.package-lock.json ]; then
    log "npm ci in scriptlib/"
    ( cd scriptlib && npm ci --no-audit --no-fund --loglevel=error )
  fi
fi
log "done"
