#!/bin/bash
# A 16 MiB firmware image written by the update task to the appliance VM's
# flash (mtdram, 64 KiB erase blocks) through /dev/mtdblock2 in its
# synchronous 16 KiB writes, against flashcp (mtd-utils: erase, write,
# verify) of the same image to /dev/mtd0 (the baseline), in one guest run.
#
#   bench/vm_flash_write.sh [BUILD_DIR]      (default build/plain; needs root and QEMU)
#
# The task runs in bench_flash_write (bench/flash_write.cpp) in the guest:
# the pages take uploads up to 8,192,000 bytes only. The program is held
# for the measurement. RUNS (default 3) rounds, the order alternating;
# the medians are printed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build/plain}" && pwd)"
runs="${RUNS:-3}"
state="$build/vm-bench"
python="$(command -v /usr/bin/python3 || command -v python3)"
vmtest() { "$python" "$here/tests/vm/vmtest.py" --source "$here" --state "$state" "$@"; }
flashcp="$(command -v flashcp || echo /usr/sbin/flashcp)"
[ -x "$flashcp" ] || { echo "vm_flash_write: flashcp is missing (package mtd-utils)" >&2; exit 1; }
[ -x "$build/bench/bench_flash_write" ] || {
  echo "vm_flash_write: $build/bench/bench_flash_write is not built" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
size=$((16 << 20))
head -c $((size - 128)) /dev/urandom > "$scratch/payload"
# The identity of model p353 (tests/fixtures/identity/p353).
"$build/tools/make_update_image" fw "$scratch/payload" "$scratch/fw.img" compat=0xa0 level=3
digest="$(sha256sum < "$scratch/fw.img" | cut -d' ' -f1)"

vmtest --program "$build/usbdevsrv" --tool "$flashcp" --tool "$build/bench/bench_flash_write" \
  --file "$scratch/fw.img=/bench/fw.img" start
trap 'vmtest stop >/dev/null; rm -rf "$scratch"' EXIT
run="$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["run"])' "$state/state.json")"
guest() { "$python" "$here/vm/guest.py" "$run" "$1"; }
guest 'touch /vmctl/hold; kill -INT $(cat /vmctl/program.pid); for i in $(seq 100); do [ -e /vmctl/program.pid ] || break; sleep 0.2; done' >/dev/null

# Each write starts from a flash whose first MiB is zeroed, so the read-back
# shows that write's own work.
clear='dd if=/dev/zero of=/dev/mtdblock0 bs=65536 count=16 2>/dev/null; sync'
readback="head -c $size /dev/mtd0 | sha256sum"
task() {
  guest "$clear" >/dev/null
  guest "cd /tmp && bench_flash_write /bench/fw.img" | sed -n 's/.* in \([0-9.]*\) s = .*/\1/p'
  [ "$(guest "$readback" | cut -d' ' -f1)" = "$digest" ] || echo "vm_flash_write: the task's write does not read back as the image" >&2
}
flashcp_run() {
  guest "$clear" >/dev/null
  guest "read s _ < /proc/uptime; flashcp /bench/fw.img /dev/mtd0 || exit 1; read e _ < /proc/uptime; echo \$s \$e" |
    awk '{print $2 - $1}'
  [ "$(guest "$readback" | cut -d' ' -f1)" = "$digest" ] || echo "vm_flash_write: flashcp's write does not read back as the image" >&2
}
task_times=() flashcp_times=()
for i in $(seq "$runs"); do
  if [ $((i % 2)) = 1 ]; then
    task_times+=("$(task)"); flashcp_times+=("$(flashcp_run)")
  else
    flashcp_times+=("$(flashcp_run)"); task_times+=("$(task)")
  fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
t="$(median "${task_times[@]}")"
f="$(median "${flashcp_times[@]}")"
awk -v t="$t" -v f="$f" -v size="$size" -v tr="${task_times[*]}" -v fr="${flashcp_times[*]}" 'BEGIN {
  mib = size / 1048576
  printf "update task, 16 KiB O_SYNC writes to /dev/mtdblock2: %d MiB in %.2f s = %6.2f MiB/s  (runs: %s s)\n", mib, t, mib / t, tr
  printf "flashcp to /dev/mtd0 (erase, write, verify):         %d MiB in %.2f s = %6.2f MiB/s  (runs: %s s)\n", mib, f, mib / f, fr
  printf "ratio task / flashcp: %.2f\n", f / t
}'
echo "load: $(uptime)"
