// The web engine behind a minimal listener task of a benchmark: every
// connection accepted on 127.0.0.1 becomes a request task, as in the HTTP
// server, with the page table the benchmark has installed.
#ifndef BENCH_ENGINE_LISTENER_H
#define BENCH_ENGINE_LISTENER_H

#include <sys/socket.h>

#include <cstdio>

#include "runtime/task/task.h"
#include "runtime/tls/tlsconnection.h"
#include "web/http/httprequest.h"

class BenchListener : public Task {
 public:
  explicit BenchListener(TlsConnection* listener) : Task("HTTPD"), listener_(listener) { listener_->owner = this; }
  void run() override {
    for (;;) {
      TlsConnection* accepted = listener_->accept(0);
      if (accepted == nullptr) continue;
      HttpRequest* request = new HttpRequest(accepted);
      if (request->start(kHttpFirstStack) < 0) delete request;
    }
  }
  void onEnd() override {
    listener_->close();
    delete listener_;
  }

 private:
  TlsConnection* listener_;
};

// Listens on a free loopback port and starts the listener task (in *task
// when given); the port, -1 when either failed ("<bench>: no listener" on
// stderr when the port could not be had).
inline int startBenchListener(const char* bench, BenchListener** task = nullptr) {
  TlsConnection* listener = new TlsConnection(nullptr, nullptr, -1);
  if (!listener->open(AF_INET, SOCK_STREAM, 0) || !listener->setReuseAddr() || !listener->bindLoopback(0) ||
      !listener->listen(128)) {
    std::fprintf(stderr, "%s: no listener\n", bench);
    return -1;
  }
  const int port = listener->local.port();
  BenchListener* started = new BenchListener(listener);
  if (started->start(20480) < 0) return -1;
  if (task != nullptr) *task = started;
  return port;
}

#endif
