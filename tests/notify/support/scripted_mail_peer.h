// A mail server of the test's own on 127.0.0.1: it answers each client line
// with the next step of its script, so exact dialogues can be checked
// (continuation lines, split replies, refusals, silence).
#ifndef TESTS_NOTIFY_SUPPORT_SCRIPTED_MAIL_PEER_H
#define TESTS_NOTIFY_SUPPORT_SCRIPTED_MAIL_PEER_H

#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MailPeerStep {
  // The client line this step waits for (its start; "" sends at once).
  std::string expect;
  // The answer, sent in pieces at the '|' marks (a short pause between).
  std::string reply;
  // After the reply, read the DATA text up to its "." line.
  bool data = false;
  // After the reply, the server side of a TLS handshake (the tests' "own"
  // pair); the rest of the script runs over TLS.
  bool startTls = false;
};

class ScriptedMailPeer {
 public:
  // Serves one connection with the script, then closes it.
  explicit ScriptedMailPeer(std::vector<MailPeerStep> steps);
  ~ScriptedMailPeer();
  int port() const { return port_; }
  // Every line the client sent, and the DATA text.
  std::vector<std::string> lines();
  std::string data();
  // Waits (bounded) until the client closed or the script ran out.
  bool finished();

 private:
  void serve();
  std::vector<MailPeerStep> steps_;
  int listenFd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string data_;
  bool done_ = false;
  std::thread thread_;
};

#endif
