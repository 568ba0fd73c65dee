#!/bin/bash
# One mirror pass onto the appliance VM's memory card (the parameter file,
# three certificate files and 32 CA files, then sync; bench/card_mirror.cpp)
# against cp of the same files plus sync in the same guest.
#
#   bench/vm_card_mirror.sh [BUILD_DIR] [PASSES]   (default build/plain, 20; needs root and QEMU)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build/plain}" && pwd)"
passes="${2:-20}"
state="$build/vm-bench-card"
python="$(command -v /usr/bin/python3 || command -v python3)"
vmtest() { "$python" "$here/tests/vm/vmtest.py" --source "$here" --state "$state" "$@"; }

vmtest --program "$build/usbdevsrv" --tool "$build/bench/bench_card_mirror" start
trap 'vmtest stop >/dev/null' EXIT
run="$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["run"])' "$state/state.json")"
guest() { "$python" "$here/vm/guest.py" "$run" "$1"; }
guest 'for i in $(seq 100); do grep -q "/var/slot1 vfat rw," /proc/mounts && break; sleep 0.2; done; grep -q "/var/slot1 vfat rw," /proc/mounts'
guest "bench_card_mirror $passes"
