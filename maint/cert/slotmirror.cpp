/*
 * Copies certificate files from flash to the same names under the card root "/var/slot1". This
 * happens only while card mirroring is on and the medium is read-write, and the card's information
 * file is rewritten after each copy. mirrorCertStoreToSlot1 walks the fixed file list and then the
 * CA store, and stops at the first copy that fails.
 */
#include "maint/cert/slotmirror.h"

#include <glob.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "maint/cert/certstore.h"
#include "maint/storage/removablemedium.h"
#include "maint/storage/slotinfolog.h"
#include "maint/storage/storageparams.h"
#include "runtime/file/filecopy.h"
#include "runtime/file/fileutil.h"
#include "runtime/file/paths.h"

namespace {

const char kCardRoot[] = "/var/slot1";
// "/flash": the part of a mirrored path the card copy leaves out.
constexpr size_t kFlashPrefix = 6;

}  // namespace

bool slot1MirrorActive() { return cardMirroringOn() && removableMedium.state() == MEDIUM_READ_WRITE; }

bool mirrorFileToSlot1(const char* path) {
  if (!path || std::strlen(path) < kFlashPrefix || !slot1MirrorActive()) return false;
  // Drops the first six characters ("/flash"); e.g. "/flash/cert_req.pem" becomes
  // "/var/slot1/cert_req.pem".
  const std::string copy = std::string(kCardRoot) + (path + kFlashPrefix);
  if (!copyFile(mapPath(path).c_str(), mapPath(copy).c_str(), nullptr)) return false;
  writeSlot1InfoLog(kCardRoot);
  return true;
}

bool mirrorCertStoreToSlot1() {
  // With mirroring on but the medium not read-write, each mirrorFileToSlot1 call fails, so the
  // first existing file makes this return false.
  if (!cardMirroringOn()) return true;
  for (int index : {CERT_IMPORTED_KEY, CERT_REQUEST_KEY, CERT_IMPORTED, CERT_ISSUED, CERT_REQUEST, CERT_MAIL,
                    CERT_ROOT_LINK}) {
    const char* path = certFilePath(index);
    if (fileSize(mapPath(path).c_str(), nullptr, 0, nullptr) < 0) continue;
    if (!mirrorFileToSlot1(path)) return false;
  }
  const std::string flash = mapPath("/flash");
  const std::string pattern = flash + "/????????.0";
  glob_t found{};
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      // The name keeps its leading slash, so it appends directly to "/flash".
      const std::string name = std::strrchr(found.gl_pathv[i], '/');
      if (!mirrorFileToSlot1(("/flash" + name).c_str())) {
        ::globfree(&found);
        return false;
      }
    }
  }
  ::globfree(&found);
  ::sync();
  return true;
}
