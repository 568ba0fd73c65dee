#!/bin/bash
# WLAN association in the appliance VM (two mac80211_hwsim radios, the
# access point's hostapd in a guest namespace of its own, WPA2-PSK CCMP):
# the time from "WpaCfg"'s ENABLE_NETWORK to the supplicant's
# CTRL-EVENT-CONNECTED, against wpa_supplicant -c CONF with the same network
# on the same radio (from its start to CTRL-EVENT-CONNECTED). Rounds
# alternate (ROUNDS pairs, default 5); the times are taken on the host from
# the guest's console lines. Prints each round, the medians and the ratio
# baseline / program (above 1: the program associates faster).
#
#   bench/vm_wlan_associate.sh [BUILD_DIR]   (default build/plain; needs
#                                             root, QEMU, hostapd, wpasupplicant)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build/plain}" && pwd)"
state="$build/vm-wlan-bench"
python="$(command -v /usr/bin/python3 || command -v python3)"
params="$(mktemp)"
trap 'rm -f "$params"' EXIT
sed 's/^wifi_psk = .*/wifi_psk = vm-passphrase/' "$here/tests/vm/wlan_params.dat" > "$params"
vmtest() { "$python" "$here/tests/vm/vmtest.py" --source "$here" --state "$state" "$@"; }
vmtest --program "$build/usbdevsrv" --identity "$here/tests/fixtures/identity/p357" --params "$params" \
  --module "mac80211_hwsim radios=2" --module ctr --module ccm --module cmac --module michael_mic \
  --tool /usr/sbin/wpa_supplicant --tool /usr/sbin/hostapd --tool /usr/sbin/hostapd_cli \
  --tool /usr/sbin/iw --tool /usr/sbin/iwconfig start
trap 'vmtest stop >/dev/null 2>&1; rm -f "$params"' EXIT

ROUNDS="${ROUNDS:-5}" STATE="$state" HERE="$here" "$python" - <<'PY'
import os, re, statistics, sys, time
sys.dont_write_bytecode = True
here = os.environ["HERE"]
sys.path[:0] = [os.path.join(here, "vm"), os.path.join(here, "tests", "vm")]
from vmharness import Vm, wait_for
import vmwlanchecks

vm = Vm(os.environ["STATE"], here)
vmwlanchecks.start_ap(vm)
wait_for("the first association", lambda: len(vmwlanchecks.stations(vm)) > 0, 180, 1)
CONF = ("ctrl_interface=/tmp/bench-ctrl\nnetwork={\n ssid=\"%s\"\n key_mgmt=WPA-PSK\n proto=RSN\n"
        " pairwise=CCMP\n group=CCMP\n psk=\"%s\"\n}\n" % (vmwlanchecks.AP_SSID, vmwlanchecks.AP_PSK))
vm.guest_ok(vmwlanchecks.write_file("/tmp/bench.conf", CONF))


def console_from(offset):
    return vm.console()[offset:]


def timed(offset, start_mark, end_mark, limit=120):
    """Host times at which start_mark, then end_mark appeared after offset."""
    t0 = t1 = None
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        text = console_from(offset)
        now = time.monotonic()
        at = text.find(start_mark)
        if t0 is None and at >= 0:
            t0 = now
        if t0 is not None and text.find(end_mark, at) >= 0:
            t1 = now
            return t1 - t0
        time.sleep(0.005)
    raise SystemExit("no %r then %r within %d s" % (start_mark, end_mark, limit))


def stop_program():
    wait_for("the program's start", lambda: vm.guest("test -s /vmctl/program.pid", 10)[0] == 0, 60, 0.2)
    time.sleep(2)
    vm.guest_ok("touch /vmctl/hold && kill -INT $(cat /vmctl/program.pid)")
    wait_for("the program's end", lambda: vm.guest("test -e /vmctl/program.pid", 10)[0] != 0, 60, 0.2)
    time.sleep(1)


def program_round():
    stop_program()
    offset = len(vm.console())
    vm.guest_ok("rm -f /vmctl/hold")
    return timed(offset, "WpaCfg: ENABLE_NETWORK", "CTRL-EVENT-CONNECTED")


def baseline_round():
    stop_program()
    offset = len(vm.console())
    vm.guest_ok("(wpa_supplicant -i wlan0 -D wext -c /tmp/bench.conf >/dev/console 2>&1 </dev/null &"
                " echo $! > /tmp/bench.pid)")
    try:
        return timed(offset, "Successfully initialized wpa_supplicant", "CTRL-EVENT-CONNECTED")
    finally:
        vm.guest("kill $(cat /tmp/bench.pid); sleep 1", 20)
        vm.guest_ok("rm -f /vmctl/hold")


program, baseline = [], []
for r in range(int(os.environ["ROUNDS"])):
    order = [("program", program_round, program), ("baseline", baseline_round, baseline)]
    if r % 2:
        order.reverse()
    for name, run, out in order:
        seconds = run()
        out.append(seconds)
        print("round %d %s: %.3f s" % (r + 1, name, seconds), flush=True)
p, b = statistics.median(program), statistics.median(baseline)
print("median: program (ENABLE_NETWORK to CONNECTED) %.3f s, wpa_supplicant -c CONF %.3f s, ratio %.2f" % (p, b, b / p))
PY
echo "load: $(uptime)"
