#!/usr/bin/env bash
# bench/http_flood.sh [PROGRAM] [SECONDS]
# A well-behaved web client (one kept-alive connection at a time, a page
# after the other) against the program in host mode, first on the idle
# device, then while 300 slow clients on port 80 and 300 on port 443 from
# another address hold on (tests/web/tools/slow_clients.py): requests per
# second in both phases of the same run and their ratio. Needs root.
# Goal: the flooded rate is at least 0.5 of the idle one.
set -uo pipefail
cd "$(dirname "$0")/.."
prog="$(realpath "${1:-build/plain/usbdevsrv}")"
seconds="${2:-10}"
[ "$(id -u)" -eq 0 ] || { echo "http_flood: network namespaces need root" >&2; exit 1; }
[ -x "$prog" ] || { echo "http_flood: $prog is not built" >&2; exit 1; }

tag="hf$$"; client="${tag}c"; server="${tag}s"
root="$(mktemp -d /tmp/http_flood.XXXXXX)"
pid=0; flooder=0
cleanup() {
  [ "$flooder" -gt 0 ] && kill "$flooder" 2>/dev/null
  [ "$pid" -gt 0 ] && kill -TERM "$pid" 2>/dev/null
  sleep 1; [ "$pid" -gt 0 ] && kill -KILL "$pid" 2>/dev/null
  wait 2>/dev/null
  ip netns del "$client" 2>/dev/null; ip netns del "$server" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
trap "exit 1" INT TERM

ip netns add "$client" && ip netns add "$server" || exit 1
ip -n "$client" link add eth0 type veth peer name peer0 netns "$server" || exit 1
ip -n "$client" link set lo up; ip -n "$server" link set lo up
ip -n "$server" addr add 10.78.0.1/24 dev peer0
ip -n "$server" addr add 10.78.0.3/24 dev peer0
ip -n "$server" link set peer0 up

mkdir -p "$root"/{etc,flash,var,romfs,tmp,dev,conf.d,proc/sys/vm,proc/sys/net/ipv6/conf/all,proc/sys/net/ipv4/conf/all}
cp -r tests/fixtures/identity/p353/. "$root/"
cp -r content/templates "$root/romfs/templates"
touch "$root/dev/gpio.sim" "$root/etc/resolv.conf"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=usbdevsrv" \
  -keyout "$root/flash/cert_pkey.pem" -out "$root/flash/cert_srv.pem" >/dev/null 2>&1
printf 'ip_addr = 10.78.0.2\nip_mask = 255.255.255.0\nip_dhcp = off\nip_bootp = off\n' > "$root/etc/params.dat"

ip netns exec "$client" unshare --mount --propagation private \
  sh -c 'mount --bind "$1/etc/resolv.conf" /etc/resolv.conf || exit 1
         exec env APPLIANCE_ROOT="$1" KickOff=1 "$2"' program "$root" "$prog" >"$root/out.txt" 2>"$root/err.txt" &
pid=$!
for i in $(seq 1 200); do
  ip netns exec "$server" curl -s --max-time 1 -o /dev/null http://10.78.0.2/contact.html && break
  sleep 0.1
done

# Pages per second of one client from 10.78.0.1 for SECONDS (bounded).
measure() {
  ip netns exec "$server" timeout $((seconds + 30)) /usr/bin/python3 - "$seconds" <<'PY'
import http.client, sys, time
seconds = float(sys.argv[1])
end = time.monotonic() + seconds
answers = 0
conn = None
while time.monotonic() < end:
    try:
        if conn is None:
            conn = http.client.HTTPConnection("10.78.0.2", 80, timeout=5, source_address=("10.78.0.1", 0))
        conn.request("GET", "/contact.html", headers={"Connection": "keep-alive"})
        response = conn.getresponse()
        response.read()
        if response.status == 200:
            answers += 1
        if response.getheader("Connection", "").lower() == "close":
            conn.close()
            conn = None
    except Exception:
        if conn is not None:
            conn.close()
        conn = None
print("%.1f" % (answers / seconds))
PY
}

idle="$(measure)"
ip netns exec "$server" timeout $((seconds + 60)) /usr/bin/python3 tests/web/tools/slow_clients.py \
  10.78.0.3 10.78.0.2 300 $((seconds + 10)) &
flooder=$!
sleep 5  # the flood is up
flooded="$(measure)"
echo "http_flood: idle ${idle} requests/s, during the flood ${flooded} requests/s, ratio $(
  awk -v a="$idle" -v b="$flooded" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "n/a" }') (goal >= 0.5)"
echo "http_flood: machine load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
