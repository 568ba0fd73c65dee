/*
 * Handles a fatal signal by writing a report to standard output through SignalSafeText and
 * writeAllSignalSafe. The report holds the signal line, the saved registers of the interrupted
 * context, 128 stack words and /proc/self/maps, and the handler then calls _exit. The dumping flag
 * lets only the first thread write; any later one waits two seconds and exits. Stack words are
 * read with process_vm_readv, so a bad stack pointer prints question marks instead of faulting
 * again.
 */
#include "app/process/crashdump.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "app/process/signals.h"
#include "app/start/processstate.h"

namespace {

// 128 words of 4 bytes give 32 lines of four words.
constexpr int kStackWords = 128;  // 512 bytes of 32-bit words
constexpr int kWordsPerLine = 4;

// Set on the first entry and never cleared.
std::atomic<bool> dumping{false};

struct SavedWord {
  // Labels are padded to ten characters so the "=" signs line up.
  const char* label;  // ten characters
  uint64_t value;
};

// The saved words of the interrupted context as the platform offers them,
// and its stack pointer; the number of words.
int contextWords(const void* context, SavedWord* out, int capacity, uint64_t* stackPointer) {
  *stackPointer = 0;
  // Without a context no registers are listed and sp stays 0, so every stack line prints question
  // marks.
  if (!context) return 0;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  int n = 0;
#if defined(__arm__)
  static const char* const kLabels[] = {"trap_no   ", "error_code", "oldmask   ", "arm_r0    ", "arm_r1    ",
                                        "arm_r2    ", "arm_r3    ", "arm_r4    ", "arm_r5    ", "arm_r6    ",
                                        "arm_r7    ", "arm_r8    ", "arm_r9    ", "arm_r10   ", "arm_fp    ",
                                        "arm_ip    ", "arm_sp    ", "arm_lr    ", "arm_pc    ", "arm_cpsr  ",
                                        "fault_addr"};
  // struct sigcontext holds these 21 words in this order.
  const unsigned long* words = &uc->uc_mcontext.trap_no;
  // Reads the sigcontext words in order starting at trap_no, 21 at most and never more than
  // capacity.
  for (const char* label : kLabels) {
    if (n >= capacity) break;
    out[n].label = label;
    out[n].value = words[n];
    ++n;
  }
  *stackPointer = uc->uc_mcontext.arm_sp;
#elif defined(__x86_64__)
  static const struct {
    const char* label;
    int reg;
  } kRegs[] = {{"trap_no   ", REG_TRAPNO}, {"error_code", REG_ERR}, {"oldmask   ", REG_OLDMASK},
               {"rax       ", REG_RAX},    {"rbx       ", REG_RBX}, {"rcx       ", REG_RCX},
               {"rdx       ", REG_RDX},    {"rsi       ", REG_RSI}, {"rdi       ", REG_RDI},
               {"r8        ", REG_R8},     {"r9        ", REG_R9},  {"r10       ", REG_R10},
               {"r11       ", REG_R11},    {"r12       ", REG_R12}, {"r13       ", REG_R13},
               {"r14       ", REG_R14},    {"r15       ", REG_R15}, {"rbp       ", REG_RBP},
               {"rsp       ", REG_RSP},    {"rip       ", REG_RIP}, {"eflags    ", REG_EFL},
               {"fault_addr", REG_CR2}};
  // Reads 22 entries by their REG_ index out of gregs.
  for (const auto& r : kRegs)
    if (n < capacity) out[n++] = {r.label, static_cast<uint64_t>(uc->uc_mcontext.gregs[r.reg])};
  *stackPointer = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  static const char* const kLabels[] = {"x0        ", "x1        ", "x2        ", "x3        ", "x4        ",
                                        "x5        ", "x6        ", "x7        ", "x8        ", "x9        ",
                                        "x10       ", "x11       ", "x12       ", "x13       ", "x14       ",
                                        "x15       ", "x16       ", "x17       ", "x18       ", "x19       ",
                                        "x20       ", "x21       ", "x22       ", "x23       ", "x24       ",
                                        "x25       ", "x26       ", "x27       ", "x28       ", "fp        ",
                                        "lr        "};
  // 31 general registers, then sp, pc, pstate and the fault address make 35 entries, within the
  // caller's 40.
  for (int i = 0; i < 31 && n < capacity; ++i) out[n++] = {kLabels[i], uc->uc_mcontext.regs[i]};
  if (n < capacity) out[n++] = {"sp        ", uc->uc_mcontext.sp};
  if (n < capacity) out[n++] = {"pc        ", uc->uc_mcontext.pc};
  if (n < capacity) out[n++] = {"pstate    ", uc->uc_mcontext.pstate};
  if (n < capacity) out[n++] = {"fault_addr", uc->uc_mcontext.fault_address};
  *stackPointer = uc->uc_mcontext.sp;
#else
  (void)uc;
  (void)capacity;
#endif
  // On any other platform this is 0.
  return n;
}

// Copies memory of this process without touching it directly, so an
// unmapped stack end gives a failure instead of a second fault.
bool readOwnMemory(uint64_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  // Succeeds only when every requested byte was copied; a partial copy counts as failure.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void dumpStack(uint64_t sp) {
  writeAllSignalSafe(STDOUT_FILENO, "\nStack: ", 8);
  for (int line = 0; line < kStackWords / kWordsPerLine; ++line) {
    uint64_t address = sp + static_cast<uint64_t>(line) * kWordsPerLine * 4;
    uint32_t words[kWordsPerLine];
    // With sp 0 no read is tried.
    bool readable = sp != 0 && readOwnMemory(address, words, sizeof words);
    SignalSafeText text;
    text.add("\n").hex(address, 8).add(": ");
    for (int i = 0; i < kWordsPerLine; ++i) {
      if (readable)
        text.hex(words[i], 8).add(" ");
      else
        text.add("???????? ");
    }
    // Each line is written on its own, so earlier lines are already out if a later step fails.
    text.writeTo(STDOUT_FILENO);
  }
  writeAllSignalSafe(STDOUT_FILENO, "\n", 1);
}

void dumpMemoryMap() {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char piece[255];
  for (;;) {
    // Copies the file in 255-byte pieces; EINTR is retried, and end of file or an error ends the
    // copy.
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writeAllSignalSafe(STDOUT_FILENO, piece, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

void onFatalSignal(int sig, siginfo_t* info, void* context) {
  // The exchange lets exactly one thread through to write a dump.
  if (dumping.exchange(true)) {
    // Another thread is writing its dump: give it time, then end.
    timespec pauseTime{2, 0};
    // The remaining time is retried after EINTR so the full two seconds pass.
    while (nanosleep(&pauseTime, &pauseTime) != 0 && errno == EINTR) {
    }
    _exit(EXIT_CRASH);
  }
  SignalSafeText head;
  // With a null info the errno, code and address print as 0.
  head.add("Signal ").dec(sig).add(", errno ").dec(info ? info->si_errno : 0).add(", code ");
  head.dec(info ? info->si_code : 0).add(", addr ");
  head.hex(info ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->si_addr)) : 0, 8).add("\n");
  head.writeTo(STDOUT_FILENO);

  // 40 entries cover the largest register table, which has 35.
  SavedWord words[40];
  uint64_t sp = 0;
  int n = contextWords(context, words, 40, &sp);
  for (int i = 0; i < n; ++i) {
    SignalSafeText line;
    line.add(words[i].label).add("=").hex(words[i].value, 8).add("\n");
    line.writeTo(STDOUT_FILENO);
  }
  dumpStack(sp);
  dumpMemoryMap();
  // _exit skips atexit handlers and stdio flushing.
  _exit(EXIT_CRASH);
}
