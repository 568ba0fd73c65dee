#!/bin/bash
# Wired 802.1X with PEAP/MSCHAPv2 in host mode: authentications per minute
# of the program's supplicant, whose network "WpaCfg" pushed over the
# control socket, against wpa_supplicant -D wired -c CONF with the same
# network, on the same veth against the same hostapd (wired driver, its own
# EAP server) in a second namespace.
#
# A round starts the supplicant (the program, or the baseline), waits for
# its first authentication and then asks it for SECONDS (default 20) to
# authenticate again (wpa_cli reauthenticate), one after the other,
# counting hostapd's CTRL-EVENT-EAP-SUCCESS. Rounds alternate (ROUNDS
# pairs, default 3); the medians and their ratio program / baseline
# (above 1: more authentications) are printed, with the first
# authentication's time of each (start to success).
#
# The WLAN half (ENABLE_NETWORK to CTRL-EVENT-CONNECTED on mac80211_hwsim)
# needs a radio, which only the appliance VM's kernel has.
#
#   bench/wlan_associate.sh [BUILD_DIR]   (default build/plain; needs root,
#                                          hostapd and wpasupplicant)
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build/plain}" && pwd)"
prog="$build/usbdevsrv"
seconds="${SECONDS_PER_ROUND:-20}"
rounds="${ROUNDS:-3}"
[ "$(id -u)" -eq 0 ] || { echo "wlan_associate: needs root" >&2; exit 1; }
for tool in /usr/sbin/hostapd /usr/sbin/wpa_supplicant /usr/sbin/wpa_cli openssl; do
  command -v "$tool" >/dev/null || { echo "wlan_associate: $tool missing (scripts/install-deps)" >&2; exit 1; }
done

tag="wb$$"; client="${tag}c"; server="${tag}s"
work="$(mktemp -d /tmp/wlanbench-XXXXXX)"
pid=0; hostapd_pid=0
cleanup() {
  [ "$pid" -gt 0 ] && kill -TERM "$pid" 2>/dev/null
  [ "$hostapd_pid" -gt 0 ] && kill "$hostapd_pid" 2>/dev/null
  wait 2>/dev/null
  ip netns del "$client" 2>/dev/null
  ip netns del "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$client"; ip netns add "$server"
ip -n "$client" link add eth0 address 02:00:00:79:00:02 type veth peer name peer0 netns "$server"
ip -n "$client" link set lo up; ip -n "$server" link set lo up
ip -n "$server" link set peer0 up

(cd "$work" && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem -days 2 \
   -subj "/CN=bench" 2>/dev/null)
printf '"peapuser" PEAP\n"peapuser" MSCHAPV2 "peapsecret" [2]\n' > "$work/eap_users"
cat > "$work/hostapd.conf" <<CONF
interface=peer0
driver=wired
ieee8021x=1
eap_server=1
eap_user_file=$work/eap_users
ca_cert=$work/server.pem
server_cert=$work/server.pem
private_key=$work/server.key
eap_reauth_period=0
logger_stdout=-1
logger_stdout_level=2
CONF
ip netns exec "$server" /usr/sbin/hostapd "$work/hostapd.conf" >"$work/hostapd.log" 2>&1 &
hostapd_pid=$!
sleep 1
successes() { grep -c "CTRL-EVENT-EAP-SUCCESS" "$work/hostapd.log"; }
# Waits (at most 30 s) until hostapd counted more than $1 successes.
wait_success() {
  local i
  for i in $(seq 1 3000); do [ "$(successes)" -gt "$1" ] && return 0; sleep 0.01; done
  return 1
}
now_ms() { date +%s%3N; }

# measure CTRL_DIR: first authentication is waited for by the caller; then
# reauthenticates for $seconds; prints the count per minute.
measure() {
  local ctrl="$1" count=0 end before
  end=$(( $(now_ms) + seconds * 1000 ))
  while [ "$(now_ms)" -lt "$end" ]; do
    before="$(successes)"
    ip netns exec "$client" /usr/sbin/wpa_cli -p "$ctrl" -i eth0 reauthenticate >/dev/null 2>&1
    wait_success "$before" || break
    count=$((count + 1))
  done
  echo $(( count * 60000 / (seconds * 1000) ))
}

program_round() {
  local root="$work/root" start before
  rm -rf "$root"
  mkdir -p "$root"/{etc,flash,var,romfs,tmp,dev,proc/sys/vm,proc/sys/net/ipv6/conf/all,proc/sys/net/ipv4/conf/all}
  cp -r "$here/tests/fixtures/identity/p353/." "$root/"
  touch "$root/dev/gpio.sim" "$root/etc/resolv.conf"
  printf 'auth_typ = PEAP\nauth_name = peapuser\nauth_pwd = peapsecret\nauth_intern = MSCHAP2\nip_dhcp = off\nip_addr = 10.79.0.2\n' \
    > "$root/etc/params.dat"
  before="$(successes)"; start="$(now_ms)"
  ip netns exec "$client" unshare --mount --propagation private \
    sh -c 'mount --bind "$1/etc/resolv.conf" /etc/resolv.conf && exec env APPLIANCE_ROOT="$1" KickOff=1 "$2"' \
    program "$root" "$prog" >"$root/out.txt" 2>"$root/err.txt" &
  pid=$!
  wait_success "$before" || { echo "program: no authentication" >&2; return 1; }
  first=$(( $(now_ms) - start ))
  rate="$(measure "$root/var/wifi")"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null; pid=0
  ip -n "$client" link set eth0 down
}

baseline_round() {
  local before start
  cat > "$work/baseline.conf" <<CONF
ctrl_interface=$work/baseline-ctrl
ap_scan=0
network={
  key_mgmt=IEEE8021X
  eapol_flags=0
  eap=PEAP
  identity="peapuser"
  password="peapsecret"
  phase2="autheap=MSCHAPV2"
}
CONF
  ip -n "$client" link set eth0 up
  before="$(successes)"; start="$(now_ms)"
  ip netns exec "$client" /usr/sbin/wpa_supplicant -i eth0 -D wired -c "$work/baseline.conf" >"$work/baseline.log" 2>&1 &
  pid=$!
  wait_success "$before" || { echo "baseline: no authentication" >&2; return 1; }
  first=$(( $(now_ms) - start ))
  rate="$(measure "$work/baseline-ctrl")"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null; pid=0
  ip -n "$client" link set eth0 down
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
prog_rates=(); base_rates=(); prog_first=(); base_first=()
for r in $(seq 1 "$rounds"); do
  for side in $( [ $((r % 2)) -eq 1 ] && echo "program baseline" || echo "baseline program" ); do
    if [ "$side" = program ]; then
      program_round || exit 1
      prog_rates+=("$rate"); prog_first+=("$first")
    else
      baseline_round || exit 1
      base_rates+=("$rate"); base_first+=("$first")
    fi
    echo "round $r $side: $rate authentications/min, first after $first ms"
  done
done
p="$(printf '%s\n' "${prog_rates[@]}" | median)"
b="$(printf '%s\n' "${base_rates[@]}" | median)"
pf="$(printf '%s\n' "${prog_first[@]}" | median)"
bf="$(printf '%s\n' "${base_first[@]}" | median)"
echo "median: program $p/min, wpa_supplicant -c CONF $b/min, ratio $(awk -v p="$p" -v b="$b" 'BEGIN {printf "%.2f", b ? p / b : 0}')"
echo "first authentication (start to success, the program's includes its start-up and the 3 s of WpaCfg): program $pf ms, baseline $bf ms"
echo "load: $(uptime)"
