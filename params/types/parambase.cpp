/*
 * Implements the base parameter. Each object has a pthread mutex guarding its value and an atomic
 * flag word, and each flag change bumps a global version. The modified mark records the change
 * owner of the thread that made a change. Owners are numbers handed out per thread on first use
 * and kept in a set of running owners; a thread_local holder removes its number when the thread
 * ends, so takeOwnModified can claim marks of the calling thread or of threads that are gone. set
 * copies the text, validates and assigns it through the virtual methods, and reports the change
 * class from the flags.
 */
#include "params/types/parambase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "params/types/paramflags.h"
#include "params/types/snmpset.h"

namespace {

// Bumped by every addFlags and removeFlags; a reader compares it with a cached value to learn that
// some flag word changed.
std::atomic<uint32_t> flagsVersion{0};

// Owners of threads that still run (those that ever marked a change).
std::atomic<uint32_t> nextOwner{1};
std::mutex ownersMutex;
std::unordered_set<uint32_t>& runningOwners() {
  // Allocated once and never deleted, so thread_local destructors that run late at exit can still
  // erase from it.
  static auto* owners = new std::unordered_set<uint32_t>;  // outlives every thread
  return *owners;
}

struct ThreadOwner {
  uint32_t value = 0;
  // Runs at thread end. A thread that never took an owner has value 0 and skips the lock.
  ~ThreadOwner() {
    if (value == 0) return;
    std::lock_guard<std::mutex> lock(ownersMutex);
    runningOwners().erase(value);
  }
};
thread_local ThreadOwner threadOwner;

}  // namespace

uint32_t currentChangeOwner() {
  if (threadOwner.value == 0) {
    // A counter that wraps around could yield 0, which means "no mark", so that number is skipped.
    uint32_t value = nextOwner.fetch_add(1, std::memory_order_relaxed);
    if (value == 0) value = nextOwner.fetch_add(1, std::memory_order_relaxed);
    // The number is inserted before it is handed out, so changeOwnerRuns reports the thread as
    // running from its first mark on.
    std::lock_guard<std::mutex> lock(ownersMutex);
    runningOwners().insert(value);
    threadOwner.value = value;
  }
  return threadOwner.value;
}

bool changeOwnerRuns(uint32_t owner) {
  std::lock_guard<std::mutex> lock(ownersMutex);
  return runningOwners().count(owner) != 0;
}

bool Param::takeOwnModified() {
  uint32_t owner = modified_.load(std::memory_order_acquire);
  if (owner == 0) return false;
  // A mark made by another thread that still runs is left for that thread's commit; marks of ended
  // threads are taken by whichever thread commits.
  if (owner != currentChangeOwner() && changeOwnerRuns(owner)) return false;
  // Lost when the parameter was marked again meanwhile: that change is the
  // new marker's.
  return modified_.compare_exchange_strong(owner, 0, std::memory_order_acq_rel);
}

uint32_t paramFlagsVersion() { return flagsVersion.load(std::memory_order_acquire); }

void Param::addFlags(uint32_t bits) {
  // The flag word itself is written relaxed. The acq_rel version bump orders that write for
  // readers that load the version with acquire first.
  flags_.fetch_or(bits, std::memory_order_relaxed);
  flagsVersion.fetch_add(1, std::memory_order_acq_rel);
}

void Param::removeFlags(uint32_t bits) {
  flags_.fetch_and(~bits, std::memory_order_relaxed);
  flagsVersion.fetch_add(1, std::memory_order_acq_rel);
}

Param::Param() : key_(nullptr), flags_(0), kind_(0), modified_(0) {
  pthread_mutex_init(&mutex_, nullptr);
}

Param::Param(const char* key, int32_t kind, uint32_t flags)
    : key_(key), flags_(flags), kind_(kind), modified_(0) {
  pthread_mutex_init(&mutex_, nullptr);
}

Param::~Param() { pthread_mutex_destroy(&mutex_); }

// Errors are reported with perror, and the caller continues either way.
void Param::lock() const {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) {
    errno = rc;
    perror("Param lock Mutex:");
  }
}

void Param::unlock() const {
  int rc = pthread_mutex_unlock(&mutex_);
  if (rc != 0) {
    errno = rc;
    perror("Param unlock Mutex:");
  }
}

// Non-list parameters ignore the selector.
int Param::formatColumn(int32_t, char* buffer, int size) const { return format(buffer, size); }

int Param::snmpGet(std::string& out) const {
  out.clear();
  return 0;
}

int Param::setBySnmp(int, const uint8_t*, int, size_t) {
  // Classes that accept SNMP writes override this; the base refuses with no-access.
  puts("ERROR: Call base Param class setBySnmp function ?!");
  return SNMP_NO_ACCESS;
}

// A non-list parameter counts as one choice.
int Param::choiceCount() const { return 1; }
bool Param::isOn() const { return false; }
bool Param::isOff() const { return true; }
bool Param::namesStoredValue(const char*) const { return false; }
void Param::noteCommitted() {}

int Param::changeClass() const {
  uint32_t f = flags();
  // PF_IMMEDIATE wins over PF_RESTART when both are set; with neither flag set, a reboot is
  // needed.
  if (f & PF_IMMEDIATE) return CHANGE_ANY;
  if (f & PF_RESTART) return CHANGE_RESTART;
  return CHANGE_REBOOT;
}

int Param::set(const char* text, int length) {
  if (text == nullptr) return 0;
  size_t len = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  // Texts longer than 1024 characters are refused with a perror message.
  if (len > static_cast<size_t>(PARAM_MAX_TEXT)) {
    perror("!PARAMS SET ILLEGAL VALUES!");
    return 0;
  }
  // Short texts are copied on the stack; only long ones allocate.
  char local[65];
  std::unique_ptr<char[]> heap;
  char* copy = local;
  // Up to 64 characters fit the 65-byte stack buffer with the terminator. For example, 100
  // characters allocate 101 bytes, which are freed when heap goes out of scope.
  if (len > 64) {
    heap.reset(new (std::nothrow) char[len + 1]);
    if (!heap) {
      perror("Out Of Mem in SET");
      return 0;
    }
    copy = heap.get();
  }
  std::memcpy(copy, text, len);
  copy[len] = '\0';

  // The copy gives validate and assign a terminated text, even when length cut the original short.
  if (!validate(copy) || !assign(copy, -1)) return 0;
  // Hidden and volatile parameters still take the value but report 0, as a refusal does.
  if (flags() & (PF_HIDDEN | PF_VOLATILE)) return 0;
  return changeClass();
}

std::string Param::displayText() const {
  // format is bounded by 1025 bytes, and the string is then shortened to what format wrote up to
  // its terminator.
  std::string text(PARAM_MAX_TEXT + 1, '\0');
  int n = format(&text[0], static_cast<int>(text.size()));
  if (n < 0) n = 0;
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string Param::savedText() const {
  char* data = nullptr;
  size_t size = 0;
  // print writes to a stream, so a memory stream collects its output; when the stream cannot be
  // opened the result is an empty string.
  FILE* f = open_memstream(&data, &size);
  if (f == nullptr) return std::string();
  print(f);
  std::fclose(f);
  // size counts the bytes written, without the terminator that open_memstream adds.
  std::string text(data, size);
  std::free(data);
  return text;
}
