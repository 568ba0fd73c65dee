// The update task's firmware write on a real flash device, run inside the
// appliance VM by bench/vm_flash_write.sh (which compares it with flashcp):
// the task verifies IMAGE and writes it whole to /dev/mtdblock2 in its
// synchronous 16 KiB writes. Uploads through the pages stop at 8,192,000
// bytes, so the task is started here as the update page starts it.
//
//   bench_flash_write IMAGE
//
// The product identity is taken from the image's header, so any firmware
// image is accepted. Prints the verify and the write time (the task's state
// sampled every millisecond) and the write's MiB/s.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "maint/update/imageheader.h"
#include "maint/update/updatestatus.h"
#include "maint/update/updatetask.h"
#include "params/identity/firmwareparams.h"
#include "params/identity/productparams.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_flash_write IMAGE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat info;
  ImageHeader header;
  if (fd < 0 || ::fstat(fd, &info) != 0 || header.readFrom(fd) != static_cast<long>(ImageHeader::kSize)) {
    std::perror(argv[1]);
    return 1;
  }
  productParams().compat_id = header.compat();
  firmwareParams().compat_level = header.level();

  using Clock = std::chrono::steady_clock;
  if (!claimUpdate() || !startUpdateTask(fd, false)) {
    std::fprintf(stderr, "bench_flash_write: the update task did not start\n");
    return 1;
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point writing = start;
  const Clock::time_point limit = start + std::chrono::minutes(10);
  int state = updateState.load();
  while (Clock::now() < limit) {
    state = updateState.load();
    if (state == UPDATE_VERIFYING || state == UPDATE_ALIVE) writing = Clock::now();
    if (state == UPDATE_ERROR || state >= UPDATE_WAITING_FOR_RESTART) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Clock::time_point end = Clock::now();
  if (state != UPDATE_WAITING_FOR_RESTART && state != UPDATE_RESTART) {
    std::fprintf(stderr, "bench_flash_write: the update ended in state %d, code %d\n", state,
                 updateResultCode.load());
    return 1;
  }
  const double verifySeconds = std::chrono::duration<double>(writing - start).count();
  const double writeSeconds = std::chrono::duration<double>(end - writing).count();
  const double mib = static_cast<double>(info.st_size) / (1 << 20);
  std::printf("verify %.3f s, write %.2f MiB in %.3f s = %.2f MiB/s\n", verifySeconds, mib, writeSeconds,
              mib / writeSeconds);
  return 0;
}
