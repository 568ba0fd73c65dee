// What the mail benchmarks share: OpenSMTPD and dovecot with the tests'
// configuration (tests/notify/tools/mail_peers.sh) in a network namespace
// of the benchmark's own, and the device's mail settings pointing at them.
#ifndef BENCH_MAIL_PEERS_BENCH_H
#define BENCH_MAIL_PEERS_BENCH_H

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <initializer_list>
#include <thread>

#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "support/loopback_port.h"
#include "support/shell_command.h"

const std::string kMailPeers = std::string(BENCH_SOURCE_DIR) + "/tests/notify/tools/mail_peers.sh";

// Moves the process into a network namespace of its own with the loopback
// up and sets up the peers' files in a new directory made from pattern
// ("/tmp/name.XXXXXX"); the directory, empty on failure (a message on
// stderr when root is missing).
inline std::string startMailPeersDirectory(const char* bench, char* pattern) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "%s: needs root for its network namespace\n", bench);
    return std::string();
  }
  const char* made = mkdtemp(pattern);
  if (made == nullptr) return std::string();
  const std::string dir = made;
  if (!runQuietly("ip link set lo up") || !runQuietly(kMailPeers + " setup " + dir)) return std::string();
  return dir;
}

inline pid_t startDovecot(const std::string& dir) {
  return spawnShell("exec dovecot -F -c " + dir + "/dovecot.conf");
}

inline pid_t startSmtpd(const std::string& dir) { return spawnShell("exec " + kMailPeers + " smtpd " + dir); }

// Waits (at most ten seconds) until every port given takes connections.
inline void awaitMailPeers(std::initializer_list<int> ports) {
  for (int i = 0; i < 200; ++i) {
    bool all = true;
    for (int port : ports) all = all && loopbackAccepts(port);
    if (all) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Stops a peer started by startDovecot or startSmtpd and its children.
inline void stopMailPeer(pid_t pid) {
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

inline void setBenchParam(const char* key, const char* value) {
  Param* p = paramStore.find(key);
  if (p != nullptr) p->set(value);
}

// Mails go to OpenSMTPD on port 25 from device@example.org at 10.1.2.3.
inline void useSmtpPeer() {
  setBenchParam("ip_addr", "10.1.2.3");
  setBenchParam("smtp_srv", "127.0.0.1");
  setBenchParam("smtp_port", "25");
  setBenchParam("smtp_sender", "device@example.org");
}

// The mailbox "box" (password "secret") is polled from dovecot on port 110.
inline void usePop3Peer() {
  setBenchParam("pop3", "on");
  setBenchParam("pop3_srv", "127.0.0.1");
  setBenchParam("pop3_port", "110");
  setBenchParam("pop3_usr", "box");
  setBenchParam("pop3_pwd", "secret");
}

#endif
