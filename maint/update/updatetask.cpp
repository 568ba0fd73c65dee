/*
 * Verifies an update file once more and installs it from a task of its own, then asks for the
 * restart. startUpdateTask creates the task, and run drives it: seek to 0, verify the header and
 * payload CRC, check compatibility, then either copy the whole file to the flash device or extract
 * the archive into the flash file system. All outcomes leave through finish, which stores the
 * result code, closes the file, sets updateState and ends the thread. One work buffer, allocated
 * in run and freed in the destructor, carries every read.
 */
#include "maint/update/updatetask.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "maint/archive/flashfiles.h"
#include "maint/archive/tarextract.h"
#include "maint/hooks.h"
#include "maint/update/imagecrc.h"
#include "maint/update/updatestatus.h"
#include "runtime/file/paths.h"

namespace {

// Codes handed to the setExitCode hook: 1 after a software install succeeded, 2 at the end of
// writeFirmware.
constexpr int kExitSoftware = 1;
constexpr int kExitFirmware = 2;

// Opened through mapPath, and the raw name is used for error messages.
const char kFlashDevice[] = "/dev/mtdblock2";
const char kSoftwareHeader[] = "/flash/software.bin";
// The manifest is built under this name and renamed over kSoftwareHeader only after a complete
// install.
const char kSoftwareHeaderNew[] = "/flash/software.bin.~new";

void setExitCode(int code) {
  const UpdateHooks* hooks = updateHooks();
  if (hooks && hooks->setExitCode) hooks->setExitCode(code);
}

// One synchronous write per chunk (fullWrite's 512-byte pieces would make
// 32 device syncs of it).
bool writeAll(int fd, const unsigned char* data, size_t length) {
  // Loops because write may take only part of the chunk; EINTR retries, and an error or a
  // zero-byte write gives false.
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int percentDone(uint64_t done, uint64_t total) {
  // An empty or unknown total reports 100, avoiding a division by zero; otherwise 8192 of 32768
  // gives 25.
  if (!total) return 100;
  return static_cast<int>(done * 100 / total);
}

}  // namespace

UpdateTask::UpdateTask(int imageFd, bool restartAfterwards)
    : Task("Flash Warden"), imageFd_(imageFd), restartAfterwards_(restartAfterwards) {}

// The state moves to UPDATE_RESTART only if it is still UPDATE_WAITING_FOR_RESTART; any other
// state is left as it is.
UpdateTask::~UpdateTask() {
  closeImage();
  std::free(buffer_);
  int waiting = UPDATE_WAITING_FOR_RESTART;
  updateState.compare_exchange_strong(waiting, UPDATE_RESTART);
}

void UpdateTask::closeImage() {
  if (imageFd_ >= 0) ::close(imageFd_);
  imageFd_ = -1;
}

// The code is stored before the state, so it is already in place when the new state appears;
// finish never returns.
void UpdateTask::finish(int state, int code) {
  updateResultCode = code;
  closeImage();
  updateState = state;
  Task::exit();
}

void UpdateTask::run() {
  setUpdateStatusText(nullptr);
  const UpdateHooks* hooks = updateHooks();
  if (hooks && hooks->showDownloadMark) hooks->showDownloadMark();

  // The creator claimed the status (state 2); anything else means another
  // update owns it.
  if (updateState.load() != UPDATE_ALIVE) {
    // The status belongs to another update, so the task leaves without touching the state or the
    // result code.
    closeImage();
    return;
  }
  struct stat info;
  // Seeks back to 0 because verify reads the header from the current position; on failure the
  // state returns to idle with code 101.
  if (::fstat(imageFd_, &info) != 0 || ::lseek(imageFd_, 0, SEEK_SET) != 0) finish(UPDATE_IDLE, 101);
  // A size that is zero or negative becomes 0, so percentDone then reports 100.
  fileSize_ = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;

  buffer_ = static_cast<unsigned char*>(std::malloc(kUpdateBufferSize));
  if (!buffer_) {
    std::fprintf(stderr, "UpdateTask: no memory for the work buffer\n");
    finish(UPDATE_ERROR, 0);
  }
  updateState = UPDATE_VERIFYING;
  // verify reads the whole payload, so the file position now lies past it.
  if (!verify()) finish(UPDATE_ERROR, 7);

  char text[kUpdateStatusTextSize];
  const int result = header_.checkCompatibility(text, sizeof text);
  setUpdateStatusText(text);
  // The compatibility result is published even when it is 0, next to its text.
  updateResultCode = result;
  if (result != 0) finish(UPDATE_ERROR, result);

  updateState = UPDATE_WORKING;
  ::lseek(imageFd_, static_cast<off_t>(ImageHeader::kSize), SEEK_SET);
  // writeFirmware seeks to 0 on its own, while installSoftware reads the archive from just past
  // the header. Any other type does neither, and the task goes on to the restart.
  if (header_.type() == ImageHeader::kTypeFirmware) {
    writeFirmware();
  } else if (header_.type() == ImageHeader::kTypeSoftware) {
    if (!installSoftware()) updateState = UPDATE_ERROR;
  }
  // writeFirmware reports failure only through updateState, so both paths are checked here.
  if (updateState.load() == UPDATE_ERROR) finish(UPDATE_ERROR, 0);

  if (restartAfterwards_) {
    // A missing hook counts as not started; the task still finishes in the waiting state.
    const bool started = hooks && hooks->startShutDown && hooks->startShutDown(kUpdateRestartDelaySeconds);
    if (!started) std::fprintf(stderr, "UpdateTask: the restart could not be started\n");
  }
  finish(UPDATE_WAITING_FOR_RESTART, 0);
}

// Header and payload CRC, read once more from the file itself.
bool UpdateTask::verify() {
  // Header and payload must both be read in full; a short file fails. The CRC starts at 0 and
  // covers only header_.length() payload bytes.
  if (header_.readFrom(imageFd_) != static_cast<long>(ImageHeader::kSize) || !header_.hasValidMagic()) return false;
  uint64_t remaining = header_.length();
  uint32_t crc = 0;
  while (remaining > 0) {
    const size_t chunk = remaining < kUpdateBufferSize ? static_cast<size_t>(remaining) : kUpdateBufferSize;
    if (readFully(imageFd_, buffer_, chunk) != static_cast<ssize_t>(chunk)) return false;
    crc = imageCrcUpdate(crc, buffer_, chunk);
    remaining -= chunk;
  }
  return crc == header_.crc();
}

// The whole file, header included, onto the flash device.
void UpdateTask::writeFirmware() {
  // O_SYNC makes each chunk reach the device before the next read; O_TRUNC empties the target
  // first.
  const int flash = ::open(mapPath(kFlashDevice).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644);
  if (flash < 0) {
    std::perror(kFlashDevice);
    updateState = UPDATE_ERROR;
    return;
  }
  ::lseek(imageFd_, 0, SEEK_SET);
  // The header is written along with the payload, so for a payload of 40000 bytes the loop copies
  // kSize plus 40000 bytes in 16384-byte chunks.
  const uint64_t total = ImageHeader::kSize + static_cast<uint64_t>(header_.length());
  uint64_t left = total;
  while (left > 0) {
    const size_t chunk = left < kUpdateBufferSize ? static_cast<size_t>(left) : kUpdateBufferSize;
    if (readFully(imageFd_, buffer_, chunk) != static_cast<ssize_t>(chunk)) {
      updateState = UPDATE_ERROR;
      break;
    }
    if (!writeAll(flash, buffer_, chunk)) {
      std::perror(kFlashDevice);
      updateState = UPDATE_ERROR;
      break;
    }
    left -= chunk;
    // Progress counts against the file size: done is fileSize_ minus what is left, floored at 0.
    updateProgress = percentDone(fileSize_ > left ? fileSize_ - left : 0, fileSize_);
  }
  if (::close(flash) != 0) {
    std::perror(kFlashDevice);
    updateState = UPDATE_ERROR;
  }
  setExitCode(kExitFirmware);
}

// The archive into the flash file system. The header of the installed
// software is written as a new file with the manifest after it and takes
// the old one's place only when every member was installed; a failure
// leaves the exit code alone and asks for no restart.
bool UpdateTask::installSoftware() {
  const std::string newHeader = mapPath(kSoftwareHeaderNew);
  const int manifest = ::open(newHeader.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644);
  if (manifest < 0) {
    std::perror(kSoftwareHeader);
    return false;
  }
  // The header goes in first; extractTarToFlash then adds the manifest after it and signals
  // success with 1.
  bool ok = fullWrite(manifest, header_.bytes(), ImageHeader::kSize) == static_cast<int64_t>(ImageHeader::kSize);
  if (ok) ok = extractTarToFlash(imageFd_, header_.length(), buffer_, kUpdateBufferSize, manifest, &updateProgress) == 1;
  if (::close(manifest) != 0) ok = false;
  // rename swaps the new header in as one step, so a reader sees either the old or the complete
  // new one.
  if (ok && ::rename(newHeader.c_str(), mapPath(kSoftwareHeader).c_str()) != 0) {
    std::perror(kSoftwareHeader);
    ok = false;
  }
  if (!ok) {
    ::unlink(newHeader.c_str());
    std::fprintf(stderr, "UpdateTask: software not installed completely\n");
    return false;
  }
  setExitCode(kExitSoftware);
  return true;
}

bool startUpdateTask(int imageFd, bool restartAfterwards) {
  UpdateTask* task = new UpdateTask(imageFd, restartAfterwards);
  if (task->start(UPDATE_TASK_STACK) < 0) {
    // The descriptor is detached before delete so the destructor leaves it to the caller, and the
    // claim is handed back.
    task->releaseImage();
    delete task;
    releaseUpdateClaim();
    return false;
  }
  return true;
}
