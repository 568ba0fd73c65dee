/*
 * Holds the table of certificate file paths, the file mode and CA store name rules built on it,
 * the generation state shared as atomics, and one process-wide recursive mutex guarding the store.
 * The mutex is created on first use, so locking works before any other set-up. lockCertStore polls
 * the mutex rather than blocking, so a task keeps serving its messages while it waits.
 */
#include "maint/cert/certstore.h"

#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/task/task.h"

std::atomic<int> certGenerationState{CERT_GEN_IDLE};
std::atomic<int> certKind{0};
std::atomic<unsigned long> certSubjectHash{0};
std::atomic<unsigned long> certIssuerHash{0};

namespace {

const char* const kCertFiles[CERT_FILE_COUNT] = {
    "/flash/cert_pkey.pem", "/flash/cert_fpkey.pem", "/flash/cert_rpriv.pem", "/flash/cert_srv.pem",
    "/flash/cert_fsrv.pem", "/flash/cert_rcert.pem", "/flash/cert_req.pem",  "/flash/cert_mime.pem",
    "/flash/cert_root.pem", "/flash/cert.tmp",
};

pthread_mutex_t* storeMutex() {
  static pthread_mutex_t mutex;
  // A function-local static initialiser runs once even with concurrent first callers, so the mutex
  // is made recursive before anyone can lock it.
  static const bool initialised = [] {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return true;
  }();
  (void)initialised;
  return &mutex;
}

}  // namespace

const char* certFilePath(int index) {
  return index >= 0 && index < CERT_FILE_COUNT ? kCertFiles[index] : nullptr;
}

bool isCertKeyIndex(int index) { return index >= CERT_OWN_KEY && index <= CERT_REQUEST_KEY; }

unsigned certFileMode(int index) { return isCertKeyIndex(index) ? 0600u : 0644u; }

std::string caStorePath(unsigned long subjectHash) {
  char path[32];
  // Only the low 32 bits are kept, so the name always has eight digits and ".0"; e.g. hash
  // 0x1a2b3c4d gives "/flash/1a2b3c4d.0".
  std::snprintf(path, sizeof path, "/flash/%08lx.0", subjectHash & 0xffffffffUL);
  return path;
}

bool isCaStoreName(const char* name) {
  if (name == nullptr || std::strlen(name) != 10 || std::strcmp(name + 8, ".0") != 0) return false;
  for (int i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

bool lockCertStore() {
  pthread_mutex_t* mutex = storeMutex();
  // trylock also succeeds for a thread that already holds the recursive mutex, so nested
  // CertStoreLock scopes do not wait. The loop ends only once the lock is held, so the call never
  // returns false.
  while (pthread_mutex_trylock(mutex) != 0) {
    if (Task* task = currentTask()) {
      task->wait(20);
    } else {
      timespec pause{0, 2000000L};
      nanosleep(&pause, nullptr);
    }
  }
  return true;
}

bool unlockCertStore() {
  const int rc = pthread_mutex_unlock(storeMutex());
  if (rc == 0) return true;
  errno = rc;
  std::fprintf(stderr, "%s unlock cert::mtx failed?!:%m\n", "unlock");
  return false;
}
