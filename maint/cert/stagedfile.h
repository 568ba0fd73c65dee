// A certificate file written beside its target and renamed over it only
// when complete, so a failure never leaves a half-written or foreign file
// in place. The mode is set on the new file itself (never through the
// process file mode mask): 0600 for keys, 0644 for the rest.
#ifndef MAINT_CERT_STAGEDFILE_H
#define MAINT_CERT_STAGEDFILE_H

#include <string>

class StagedFile {
 public:
  // fixedTarget is an appliance path (mapped here).
  StagedFile(const char* fixedTarget, unsigned mode);
  // Removes the new file unless it was committed.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // The descriptor of the new file; -1 when it could not be made.
  int fd() const { return fd_; }
  // The mapped path of the new file.
  const std::string& path() const { return temporary_; }
  // Writes all bytes; false on a short write.
  bool write(const void* data, size_t length);
  // Flushes, syncs and closes the new file; false on failure (the file is
  // then removed by the destructor).
  bool finish();
  // Renames the finished file over the target; false on failure.
  bool commit();

 private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool finished_ = false;
  bool committed_ = false;
};

// Copies the mapped source path into a staged file for the appliance path
// target with mode and commits it; false on failure (target untouched).
bool copyIntoPlace(const char* mappedSource, const char* fixedTarget, unsigned mode);

#endif
