"""WLAN checks in the appliance VM with two mac80211_hwsim radios: the
program's radio is wlan0; the access point's radio (wlan1) is moved into a
guest network namespace of its own, where hostapd (nl80211, WPA2-PSK CCMP,
WPS) and busybox udhcpd run.

Each check takes the running Vm and raises Fail on a fault.
"""
import re

from vmharness import expect, wait_for

CHECKS = {}

AP_SSID = "VmNet"
AP_PSK = "vm-passphrase"
AP_ADDRESS = "10.90.0.1"

HOSTAPD_CONF = """interface=wlan1
driver=nl80211
ssid=%s
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=%s
wps_state=2
eap_server=1
ctrl_interface=/tmp/ap/ctrl
""" % (AP_SSID, AP_PSK)

UDHCPD_CONF = """start 10.90.0.50
end 10.90.0.60
interface wlan1
lease_file /tmp/ap/leases
option subnet 255.255.255.0
option lease 600
"""


def check(name):
    def register(function):
        CHECKS[name] = function
        return function
    return register


def in_ap(command):
    """A guest command run in the access point's namespace."""
    return "nsenter -t $(cat /tmp/ap/ns.pid) -n sh -c '%s'" % command.replace("'", "'\\''")


def write_file(path, text):
    """A one-line guest command writing text (no quotes, no percent signs)."""
    return "printf '%s' > %s" % (text.replace("\n", "\\n"), path)


def start_ap(vm):
    """The access point once per boot: its namespace, radio, hostapd, udhcpd."""
    code, _ = vm.guest("test -s /tmp/ap/hostapd.pid && kill -0 $(cat /tmp/ap/hostapd.pid)", 10)
    if code == 0:
        return
    vm.guest_ok("mkdir -p /tmp/ap && (unshare -n sleep 100000 </dev/null >/dev/null 2>&1 & echo $! > /tmp/ap/ns.pid)")
    vm.guest_ok(write_file("/tmp/ap/hostapd.conf", HOSTAPD_CONF))
    vm.guest_ok(write_file("/tmp/ap/udhcpd.conf", UDHCPD_CONF))
    vm.guest_ok("touch /tmp/ap/leases && iw phy $(cat /sys/class/net/wlan1/phy80211/name) set netns $(cat /tmp/ap/ns.pid)")
    vm.guest_ok(in_ap("ip link set lo up && ip addr add %s/24 dev wlan1 && "
                      "hostapd -B -P /tmp/ap/hostapd.pid /tmp/ap/hostapd.conf >/tmp/ap/hostapd.log 2>&1 && "
                      "(udhcpd -f /tmp/ap/udhcpd.conf >/tmp/ap/udhcpd.log 2>&1 &)" % AP_ADDRESS), 60)


def stations(vm):
    code, out = vm.guest(in_ap("hostapd_cli -p /tmp/ap/ctrl -i wlan1 all_sta"), 30)
    return re.findall(r"^([0-9a-f]{2}(?::[0-9a-f]{2}){5})$", out, re.M) if code == 0 else []


def saved_param(vm, key):
    _, out = vm.guest("sed -n 's/^ *%s = //p' /etc/params.dat" % key, 10)
    return out.strip()


@check("associate")
def associate(vm):
    start_ap(vm)
    wait_for("the program's association (hostapd_cli all_sta)", lambda: len(stations(vm)) > 0, 120, 2)
    wait_for("a lease from udhcpd", lambda: saved_param(vm, "ip_addr").startswith("10.90.0."), 120, 2)
    address = saved_param(vm, "ip_addr")
    page = vm.guest_ok(in_ap("wget -q -O - http://%s/ 2>&1 | head -c 4000" % address), 60)
    expect("<" in page, "no web page from %s in the access point's namespace: %r" % (address, page[:300]))
    usb = vm.guest_ok(in_ap("usbclient --host %s list" % address), 60)
    # QEMU's emulated devices (vendor 0627) behind the device's port.
    expect(re.search(r"^row \d+ port \d+ 0627:", usb, re.M), "the USB list over the WLAN:\n%s" % usb)
    iwconfig = vm.guest_ok("iwconfig wlan0", 20)
    expect('ESSID:"%s"' % AP_SSID in iwconfig, "iwconfig wlan0: %s" % iwconfig)
    # The WLAN page agrees: the joined network, and the scan list with the
    # access point's SSID and flags.
    wlan = vm.guest_ok(in_ap("wget -q -O - http://%s/network/wlan.html 2>&1" % address), 60)
    ssid_in_list = re.search(r"wifilname_\d+[^<]*%s|%s" % (AP_SSID, AP_SSID), wlan)
    expect(ssid_in_list is not None, "the WLAN page does not name %s:\n%s" % (AP_SSID, wlan[:2000]))
    expect("[WPA2-PSK-CCMP]" in wlan and "[WPS]" in wlan, "the scan list's flags:\n%s" % wlan[:3000])


def simboard(vm, command):
    return vm.guest_ok("echo %s | socat -T5 - UNIX-CONNECT:/var/simboard.ctl" % command)


def wlan_led(vm):
    """The last pattern of the WLAN LED (mask 0x8): its bits, or None."""
    patterns = re.findall(r"pattern mask=0x8 bits=(0x[0-9a-f]+)", simboard(vm, "dump"))
    return patterns[-1] if patterns else None


def program_threads(vm):
    _, out = vm.guest("cat /proc/$(cat /vmctl/program.pid)/task/*/comm", 10)
    return set(out.split("\n"))


# The bed starts with the right network and a wrong key: no association;
# the LED stays off and the device goes on serving.
@check("wrong-psk")
def wrong_psk(vm):
    start_ap(vm)
    wait_for("the supplicant trying the network (hostapd log)",
             lambda: "wlan1" in vm.guest_ok(in_ap("cat /tmp/ap/hostapd.log")), 60, 2)
    _, log = vm.guest(in_ap("sleep 20; cat /tmp/ap/hostapd.log"), 40)
    expect(stations(vm) == [], "a station is associated with a wrong key: %s" % stations(vm))
    expect(wlan_led(vm) in (None, "0x0"), "the WLAN LED is not off: %s" % wlan_led(vm))
    threads = program_threads(vm)
    for name in ("UsbSrvd", "HTTPD", "LazyHubWatcher", "WLan"):
        expect(name in threads, "%s does not run: %s" % (name, sorted(threads)))


# WPS push button at the access point, then a short press of the button:
# the network comes by WPS, is stored, and the device restarts with it.
@check("wps")
def wps(vm):
    start_ap(vm)
    vm.guest_ok(in_ap("hostapd_cli -p /tmp/ap/ctrl -i wlan1 wps_pbc"), 30)
    simboard(vm, "button 0 short")
    wait_for("the network stored from WPS",
             lambda: saved_param(vm, "wifi_psk") == AP_PSK and saved_param(vm, "wifi_encrypt") == "AESTKIP2", 180, 2)
    expect(saved_param(vm, "wifi_name") == AP_SSID, "wifi_name %r" % saved_param(vm, "wifi_name"))
    wait_for("the restart after WPS", lambda: "VM: program exit" in vm.console(), 60, 1)
    wait_for("the association with the stored network", lambda: len(stations(vm)) > 0, 180, 2)
