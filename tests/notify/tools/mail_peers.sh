#!/bin/sh
# Mail peers of the mail tests, in a directory of their own:
#   mail_peers.sh setup DIR [ADDRESSES]
#                             test CA and server pair, a maildir, dovecot's
#                             and OpenSMTPD's configurations (both listen on
#                             ADDRESSES, comma-separated, default 127.0.0.1)
#   mail_peers.sh smtpd DIR   runs OpenSMTPD in the foreground in a mount
#                             namespace of its own, where its fixed spool and
#                             control-socket directories are the test's (the
#                             spool's parent is a fresh tmpfs there, so a
#                             machine without the package's spool works too)
# The caller's network namespace is used: dovecot listens on 127.0.0.1
# ports 110 and 995, OpenSMTPD on 127.0.0.1 port 25. Both deliver to and
# read from DIR/Maildir for the user "box" (password "secret"); mails to
# admin@example.org, a manager's mailbox, land in DIR/Admin instead, and
# mails to broken@example.org fail their delivery and bounce.
set -e
command=$1
D=$2
LISTEN=${3:-127.0.0.1}
case "$command" in
setup)
  mkdir -p "$D/run" "$D/state" "$D/spool" "$D/varrun" "$D/home" "$D/Maildir/cur" "$D/Maildir/new" "$D/Maildir/tmp" \
    "$D/Admin/cur" "$D/Admin/new" "$D/Admin/tmp"
  cd "$D"
  # The delivery and the POP3 processes run as nobody.
  chmod 755 "$D"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=MailTestCA 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=mail.test 2>/dev/null
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 2>/dev/null
  chmod 600 server.key ca.key
  # Plain passwords: APOP needs them.
  echo "box:{PLAIN}secret" > passwd
  chown -R nobody:nogroup Maildir Admin home
  # OpenSMTPD insists on these modes.
  chmod 711 spool
  cat > dovecot.conf <<EOC
base_dir = $D/run
state_dir = $D/state
log_path = $D/dovecot.log
protocols = pop3
listen = $LISTEN
ssl = yes
ssl_cert = <$D/server.crt
ssl_key = <$D/server.key
auth_mechanisms = plain apop
disable_plaintext_auth = no
mail_location = maildir:$D/Maildir
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN $D/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$D/home
}
service pop3-login {
  inet_listener pop3 {
    port = 110
  }
  inet_listener pop3s {
    port = 995
    ssl = yes
  }
}
EOC
  echo "box $(smtpctl encrypt secret)" > creds
  # Every recipient ends in the one maildir, delivered as nobody.
  echo "@ nobody" > recipients
  cat > smtpd.conf <<EOC
pki mail.test cert "$D/server.crt"
pki mail.test key "$D/server.key"
table creds file:$D/creds
table recipients file:$D/recipients
EOC
  for address in $(echo "$LISTEN" | tr ',' ' '); do
    echo "listen on $address port 25 tls pki mail.test auth-optional <creds> hostname mail.test" >> smtpd.conf
  done
  cat >> smtpd.conf <<EOC
action "box" maildir "$D/Maildir" virtual <recipients>
action "admin" maildir "$D/Admin" virtual <recipients>
action "broken" mda "/bin/sh -c 'exit 67'" virtual <recipients>
match from any for any rcpt-to "admin@example.org" action "admin"
match from any for any rcpt-to "broken@example.org" action "broken"
match from any for any action "box"
EOC
  ;;
smtpd)
  exec unshare -m --propagation private sh -c \
    "mount -t tmpfs -o mode=755 mailpeers /var/spool && mkdir -m 711 /var/spool/smtpd &&
     mount --bind '$D/spool' /var/spool/smtpd && mount --bind '$D/varrun' /run && exec smtpd -d -f '$D/smtpd.conf'" \
    > "$D/smtpd.log" 2>&1
  ;;
*)
  echo "usage: $0 setup|smtpd DIR" >&2
  exit 2
  ;;
esac
