#!/usr/bin/env bash
# Connection-scale benchmark (see scale.py): bench/scale/run.sh N [--minutes M] [--driver PATH] [--build DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ -f /tmp/tcd-services/env ] && . /tmp/tcd-services/env
# The driver needs a descriptor per connection plus its own; the device servers two per device.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec python3 "$here/scale.py" "$@"
