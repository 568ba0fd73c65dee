#!/usr/bin/env bash
# Wired 802.1X of the built program (a model without WLAN, with `auth_typ`
# set): the program runs its supplicant on "eth0"; on the far end of the
# veth, in a second namespace, hostapd's wired driver with its own EAP
# server authenticates it and dnsmasq answers DHCP. Each method runs the
# program once; a wrong password must not authenticate; no supplicant is
# left after the program ends.
#   program_dot1x_test.sh PROGRAM SOURCE_DIR
set -uo pipefail
prog="$1"; src="$2"
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 0; }
[ -x "$prog" ] || { echo "skipped: the program is not built here"; exit 0; }
for tool in hostapd dnsmasq tshark openssl unshare; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "skipped: $tool is not installed"; exit 0; }
done
[ -x /usr/sbin/wpa_supplicant ] || command -v wpa_supplicant >/dev/null || { echo "skipped: wpa_supplicant is not installed"; exit 0; }
hostapd="$(command -v hostapd || echo /usr/sbin/hostapd)"

tag="dx$$"
client="${tag}c"; server="${tag}s"
work="$(mktemp -d /tmp/progdot1x-XXXXXX)"
mac="02:00:00:78:00:02"
pid=0; hostapd_pid=0; dnsmasq_pid=0; capture_pid=0
failures=0

cleanup() {
  [ "$pid" -gt 0 ] && kill -KILL "$pid" 2>/dev/null
  [ "$hostapd_pid" -gt 0 ] && kill "$hostapd_pid" 2>/dev/null
  [ "$dnsmasq_pid" -gt 0 ] && kill "$dnsmasq_pid" 2>/dev/null
  [ "$capture_pid" -gt 0 ] && kill -INT "$capture_pid" 2>/dev/null
  wait 2>/dev/null
  ip netns del "$client" 2>/dev/null
  ip netns del "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# Polls a command until it succeeds, at most $2 tenths of a second (default 300).
eventually_for() {
  local n="$1" i; shift
  for i in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

ip netns add "$client" && ip netns add "$server" || exit 1
ip -n "$client" link add eth0 address "$mac" type veth peer name peer0 netns "$server" || exit 1
ip -n "$client" link set lo up
ip -n "$server" link set lo up
ip -n "$server" addr add 10.78.0.1/24 dev peer0
ip -n "$server" link set peer0 up

# A test CA, the server's certificate and the device's client certificate.
pki="$work/pki"; mkdir -p "$pki"
(
  cd "$pki" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Test CA" 2>/dev/null
  for name in server device-tls; do
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" -days 2 2>/dev/null
  done
) || { fail "test CA"; exit 1; }

cat > "$work/eap_users" <<'USERS'
"md5user"   MD5       "md5secret"
"peapuser"  PEAP
"ttlsuser"  TTLS
"chapuser"  TTLS
"tlsuser"   TLS
"device-tls" TLS
"peapuser"  MSCHAPV2  "peapsecret" [2]
"ttlsuser"  TTLS-PAP  "papsecret"  [2]
"chapuser"  TTLS-CHAP "chapsecret" [2]
USERS
cat > "$work/hostapd.conf" <<CONF
interface=peer0
driver=wired
ieee8021x=1
eap_server=1
eap_user_file=$work/eap_users
ca_cert=$pki/ca.pem
server_cert=$pki/server.pem
private_key=$pki/server.key
eap_reauth_period=0
ctrl_interface=$work/hostapd-ctrl
logger_stdout=-1
logger_stdout_level=2
CONF
ip netns exec "$server" "$hostapd" "$work/hostapd.conf" >"$work/hostapd.log" 2>&1 &
hostapd_pid=$!
eventually_for 100 grep -q "peer0: interface state\|ENABLED\|IEEE 802.1X" "$work/hostapd.log" ||
  eventually_for 30 test -S "$work/hostapd-ctrl/peer0" || { fail "hostapd did not start: $(cat "$work/hostapd.log")"; exit 1; }

ip netns exec "$server" dnsmasq --conf-file=/dev/null --keep-in-foreground --no-ping --port=0 \
  --interface=peer0 --bind-interfaces --user=root --no-resolv --no-hosts \
  --dhcp-leasefile="$work/leases" --log-facility="$work/dnsmasq.log" \
  --dhcp-range=10.78.0.50,10.78.0.150,255.255.255.0,2m &
dnsmasq_pid=$!
eventually_for 100 grep -q "DHCP, IP range" "$work/dnsmasq.log" || fail "dnsmasq did not start"

ip netns exec "$server" tshark -l -i peer0 -f "udp port 67" -Y "dhcp.option.dhcp == 1 && eth.src == $mac" \
  -T fields -e frame.number >"$work/discover.txt" 2>"$work/capture.log" &
capture_pid=$!
eventually_for 100 grep -q "Capturing on" "$work/capture.log" || fail "tshark did not start"
sleep 1

# run_case NAME PARAMS EXPECT(success|failure)
run_case() {
  local name="$1" params="$2" expect="$3" root
  root="$work/root-$name"
  mkdir -p "$root"/{etc,flash,var,romfs,tmp,dev,proc/sys/vm,proc/sys/net/ipv6/conf/all,proc/sys/net/ipv4/conf/all}
  cp -r "$src/tests/fixtures/identity/p353/." "$root/"
  touch "$root/dev/gpio.sim" "$root/etc/resolv.conf"
  printf '%s\nip_dhcp = on\n' "$params" > "$root/etc/params.dat"
  if [ "$name" = tls ]; then
    cp "$pki/ca.pem" "$root/flash/cert_root.pem"
    cp "$pki/device-tls.pem" "$root/flash/cert_fsrv.pem"
    cp "$pki/device-tls.key" "$root/flash/cert_fpkey.pem"
  fi
  local before_ok before_fail before_discover
  before_ok="$(grep -c "CTRL-EVENT-EAP-SUCCESS" "$work/hostapd.log")"
  before_fail="$(grep -c "CTRL-EVENT-EAP-FAILURE" "$work/hostapd.log")"
  before_discover="$(wc -l < "$work/discover.txt")"
  ip netns exec "$client" unshare --mount --propagation private \
    sh -c 'mount --bind "$1/etc/resolv.conf" /etc/resolv.conf || exit 1
           exec env APPLIANCE_ROOT="$1" KickOff=1 "$2"' program "$root" "$prog" \
    >"$root/stdout.txt" 2>"$root/stderr.txt" &
  pid=$!
  if [ "$expect" = success ]; then
    if eventually_for 400 sh -c "[ \$(grep -c CTRL-EVENT-EAP-SUCCESS '$work/hostapd.log') -gt $before_ok ]"; then
      echo "ok: $name authenticates"
      eventually_for 300 sh -c "[ \$(wc -l < '$work/discover.txt') -gt $before_discover ]" &&
        echo "ok: $name: DHCPDISCOVER after the authentication" || fail "$name: no DHCPDISCOVER"
    else
      fail "$name: no CTRL-EVENT-EAP-SUCCESS"
      tail -n 30 "$work/hostapd.log"; tail -n 20 "$root/stderr.txt"
    fi
  else
    eventually_for 400 sh -c "[ \$(grep -c CTRL-EVENT-EAP-FAILURE '$work/hostapd.log') -gt $before_fail ]" ||
      fail "$name: no CTRL-EVENT-EAP-FAILURE"
    [ "$(grep -c CTRL-EVENT-EAP-SUCCESS "$work/hostapd.log")" -eq "$before_ok" ] &&
      echo "ok: $name does not authenticate" || fail "$name authenticated"
  fi
  grep -q "start wpa supplicant" "$root/stdout.txt" || fail "$name: the supplicant was not started"
  kill -TERM "$pid"
  local i
  for i in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid" 2>/dev/null
  pid=0
  for i in $(seq 1 50); do pgrep -f -- "[-]C $root/var/wifi" >/dev/null || break; sleep 0.1; done
  pgrep -f -- "[-]C $root/var/wifi" >/dev/null && fail "$name: a supplicant is left after the end"
  # hostapd forgets the port's state between runs only when the link goes.
  ip -n "$client" link set eth0 down
  sleep 0.5
}

run_case md5 'auth_typ = MD5
auth_name = md5user
auth_pwd = md5secret' success
run_case peap 'auth_typ = PEAP
auth_name = peapuser
auth_pwd = peapsecret
auth_intern = MSCHAP2' success
run_case ttls-pap 'auth_typ = TTLS
auth_name = ttlsuser
auth_pwd = papsecret
auth_intern = PAP' success
run_case ttls-chap 'auth_typ = TTLS
auth_name = chapuser
auth_pwd = chapsecret
auth_intern = CHAP' success
run_case tls 'auth_typ = TLS
auth_name = tlsuser' success
run_case wrong-password 'auth_typ = MD5
auth_name = md5user
auth_pwd = not-the-secret' failure

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
