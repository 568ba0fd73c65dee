#!/bin/bash
# The appliance VM's 64 MiB stick read three ways in one guest run, against
# the peer a user would pick instead of the program: Linux's USB/IP.
#
#   limit    the guest's own usb-storage, dd iflag=direct (bs=64k, bs=1M,
#            and bs=1M with max_sectors raised to 2048)
#   usbip    usbipd and usbip (Debian's package) in the guest: the stick
#            bound to usbip-host, attached through vhci-hcd over the
#            guest's loopback, the attached disk read with dd iflag=direct
#            (bs=64k, bs=1M with the kernel's default command size, bs=1M
#            with max_sectors raised to 2048)
#   program  the program, read by the in-guest client at the listener's
#            address with 64 KiB and 1 MiB commands
#
# Each run measures the three in turn, the order alternating between runs
# (RUNS, default 3). For each read: MiB/s, the guest's busy CPU ticks
# (/proc/stat) per MiB and the QEMU process's CPU per MiB; then the medians
# and the ratios program / USB/IP (throughput: above 1 is faster; CPU:
# below 1 is cheaper).
#
#   bench/vm_usbip_compare.sh [BUILD_DIR]   (needs root; without BUILD_DIR it
#                                            installs QEMU and usbip with
#                                            scripts/install-deps vm and builds
#                                            what it runs into build/plain)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${1:-}" ]; then
  "$here/scripts/install-deps" vm
  TARGETS="usbdevsrv content vm_usbcheck" "$here/scripts/build" plain
fi
build="$(cd "${1:-$here/build/plain}" && pwd)"
for f in "$build/usbdevsrv" "$build/tools/vm_usbcheck"; do
  [ -x "$f" ] || { echo "vm_usbip_compare: $f is not built" >&2; exit 1; }
done
state="$build/vm-usbip"
mib=64
runs="${RUNS:-3}"
python="$(command -v /usr/bin/python3 || command -v python3)"
vmtest() { "$python" "$here/tests/vm/vmtest.py" --source "$here" --state "$state" "$@"; }
for tool in /usr/sbin/usbip /usr/sbin/usbipd; do
  [ -x "$tool" ] || { echo "vm_usbip_compare: $tool missing (scripts/install-deps vm)" >&2; exit 1; }
done

. "$here/bench/vm_modules.sh"
vm_modules sd_mod usb-storage usbip-host vhci-hcd

# Guest-side helpers, shipped as /bench/lib.sh.
lib="$(mktemp)"
cat >"$lib" <<'GUEST'
busy() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
# disk_of PATTERN: the sd disk whose device path holds PATTERN (waits 20 s).
disk_of() {
  for i in $(seq 100); do
    for d in /sys/block/sd*; do
      [ -e "$d/device" ] || continue
      case "$(readlink -f "$d/device")" in *$1*) echo "${d##*/}"; return 0 ;; esac
    done
    sleep 0.2
  done
  return 1
}
# timed DISK BS COUNT: "SECONDS BUSY_TICKS" of one direct read.
timed() {
  read s _ < /proc/uptime; b0=$(busy)
  r=$(dd if=/dev/$1 of=/dev/null bs=$2 count=$3 iflag=direct 2>&1) || { echo "dd: $r"; return 1; }
  read e _ < /proc/uptime; b1=$(busy)
  case "$r" in *"$3+0 records in"*) ;; *) echo "short read: $r"; return 1 ;; esac
  echo "$s $e $b0 $b1" | awk '{ printf "%.2f %d\n", $2 - $1, $4 - $3 }'
}
# program_read ROW KIB: the same numbers for the program's in-guest client.
program_read() {
  b0=$(busy)
  out=$(/bench/vm_usbcheck --host 10.0.2.15 --port 9200 storage-read $1 3 MIB $2) || return 1
  b1=$(busy)
  echo "$out" | awk -v t=$((b1 - b0)) '/^read/ { printf "%.2f %d\n", $5, t }'
}
GUEST
sed -i "s/ MIB / $mib /" "$lib"
trap 'rm -f "$lib"' EXIT

client="$build/tools/vm_usbcheck"
# The raw figures stay beside the VM's state.
mkdir -p "$state"
records="$state/records.txt"
: >"$records"
vmtest --program "$build/usbdevsrv" --tool /usr/sbin/usbip --tool /usr/sbin/usbipd \
  "${vm_module_files[@]}" --file "$client=/bench/vm_usbcheck" --file "$lib=/bench/lib.sh" start
trap 'vmtest stop >/dev/null; rm -f "$lib"' EXIT
run="$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["run"])' "$state/state.json")"
qemu_pid="$(cat "$run/qemu.pid")"
guest() { "$python" "$here/vm/guest.py" "$run" ". /bench/lib.sh; $1"; }
qemu_ticks() { awk '{ print $14 + $15 }' "/proc/$qemu_pid/stat"; }
hz="$(getconf CLK_TCK)"

# measure NAME GUEST_COMMAND: runs a timed read, appends
# "NAME SECONDS GUEST_TICKS QEMU_TICKS" to the records.
measure() {
  local q0 q1 out
  q0="$(qemu_ticks)"
  out="$(guest "$2")" || { echo "vm_usbip_compare: $1 failed: $out" >&2; exit 1; }
  q1="$(qemu_ticks)"
  [ -n "$out" ] || { echo "vm_usbip_compare: $1 gave no figures" >&2; exit 1; }
  echo "$1 $out $((q1 - q0))" >>"$records"
}

guest "mkdir -p /var/run; $vm_module_insmods usbipd -D" >/dev/null

read_limit() {
  local d
  d="$(guest "$vm_module_insmods disk_of /1-1.3/")" || { echo "no local disk" >&2; exit 1; }
  measure "dd_64k" "timed $d 64k $((mib * 16))"
  measure "dd_1M" "timed $d 1M $mib"
  guest "echo 2048 > /sys/block/$d/device/max_sectors" >/dev/null
  measure "dd_1M_2048" "timed $d 1M $mib"
}

read_usbip() {
  local d
  guest "$vm_module_insmods usbip bind -b 1-1.3 && usbip attach -r 127.0.0.1 -b 1-1.3" >/dev/null
  d="$(guest "disk_of vhci_hcd")" || { echo "no attached disk" >&2; exit 1; }
  measure "usbip_64k" "timed $d 64k $((mib * 16))"
  measure "usbip_1M" "timed $d 1M $mib"
  guest "echo 2048 > /sys/block/$d/device/max_sectors" >/dev/null
  measure "usbip_1M_2048" "timed $d 1M $mib"
  guest "usbip detach -p 0; usbip unbind -b 1-1.3" >/dev/null
}

read_program() {
  local row
  # Nothing of the guest's kernel may hold the stick while the program reads it.
  guest "rmmod usb_storage sd_mod 2>/dev/null; true" >/dev/null
  row=""
  for _ in $(seq 60); do
    row="$(guest "/bench/vm_usbcheck --host 10.0.2.15 --port 9200 list" | awk '$4 == 3 { print $2; exit }')"
    [ -n "$row" ] && break
    sleep 1
  done
  [ -n "$row" ] || { echo "the program does not list the stick" >&2; exit 1; }
  measure "program_64k" "program_read $row 64"
  measure "program_1M" "program_read $row 1024"
}

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
orders=("read_limit read_usbip read_program" "read_program read_usbip read_limit")
for ((i = 0; i < runs; i++)); do
  for step in ${orders[$((i % 2))]}; do "$step"; done
done

echo "host load average: $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after, $(nproc) processors"
awk -v mib="$mib" -v hz="$hz" -v runs="$runs" '
function median(name, field,    n, i, j, t, v) {
  n = 0
  for (i = 1; i <= count[name]; i++) v[++n] = val[name, i, field]
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
{
  c = ++count[$1]
  val[$1, c, 1] = mib / $2          # MiB/s
  val[$1, c, 2] = $3 / mib          # guest busy ticks per MiB
  val[$1, c, 3] = $4 / hz / mib     # QEMU CPU seconds per MiB
  if (!($1 in seen)) { seen[$1] = 1; order[++names] = $1 }
}
END {
  printf "%d MiB, %d runs, medians (guest ticks at 100 Hz)\n", mib, runs
  printf "%-15s %9s %14s %16s\n", "read", "MiB/s", "guest tick/MiB", "QEMU CPU ms/MiB"
  for (k = 1; k <= names; k++) {
    n = order[k]
    printf "%-15s %9.2f %14.2f %16.1f\n", n, median(n, 1), median(n, 2), 1000 * median(n, 3)
  }
  split("program_64k usbip_64k program_1M usbip_1M program_1M usbip_1M_2048", p, " ")
  printf "\nprogram / USB/IP      throughput  guest CPU/MiB  QEMU CPU/MiB\n"
  for (k = 1; k <= 6; k += 2) {
    a = p[k]; b = p[k + 1]
    printf "%-12s / %-14s %6.2f %14.2f %13.2f\n", a, b, median(a, 1) / median(b, 1),
           (median(b, 2) > 0 ? median(a, 2) / median(b, 2) : 0), median(a, 3) / median(b, 3)
  }
}' "$records"
