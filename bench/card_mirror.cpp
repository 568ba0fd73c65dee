// One mirror pass of the storage task onto the mounted memory card (the
// parameter file, the key and certificate files and 32 CA files of the
// store, then sync) against cp of the same files to the same card plus
// sync, in the same run. Meant for the appliance VM's card
// (bench/vm_card_mirror.sh); it needs a medium mounted at "/var/slot1" of
// the data root. Prints passes per second of both and the ratio (ours /
// cp). Usage: bench_card_mirror [passes]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "maint/cert/slotmirror.h"
#include "maint/storage/removablemedium.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "runtime/file/filecopy.h"
#include "runtime/file/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kCertFiles[] = {"/flash/cert_fpkey.pem", "/flash/cert_fsrv.pem", "/flash/cert_mime.pem"};

std::string pemLike(size_t bytes, unsigned seed) {
  std::string text = "-----BEGIN CERTIFICATE-----\n";
  unsigned x = seed * 2654435761u + 1;
  while (text.size() < bytes) {
    for (int i = 0; i < 64; ++i) {
      x = x * 1103515245u + 12345u;
      text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(x >> 16) & 63];
    }
    text += "\n";
  }
  return text + "-----END CERTIFICATE-----\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 20;
  Param* features = paramStore.find("sw_features");
  Param* autoSync = paramStore.find("autoSync");
  if (!features || !autoSync) {
    std::fprintf(stderr, "sw_features or autoSync missing\n");
    return 1;
  }
  features->set(std::to_string(FEATURE_SDBACKUP).c_str());
  autoSync->set("on");
  removableMedium.setState(MEDIUM_READ_WRITE);

  std::vector<std::string> files;  // appliance paths
  for (const char* f : kCertFiles) files.push_back(f);
  for (unsigned i = 0; i < 32; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/flash/c0de%04x.0", i);
    files.push_back(name);
  }
  for (size_t i = 0; i < files.size(); ++i)
    std::ofstream(mapPath(files[i]), std::ios::binary) << pemLike(1800, static_cast<unsigned>(i));
  const std::string card = mapPath("/var/slot1");
  const std::string baseline = card + "/cp";
  std::string cp = "mkdir -p " + baseline + " && cp " + mapPath("/etc/params.dat");
  for (const std::string& f : files) cp += " " + mapPath(f);
  cp += " " + baseline + " && sync";

  double ours = 0, theirs = 0;
  bool ok = true;
  for (int round = 0; round < 2 && ok; ++round) {  // alternating halves
    auto start = Clock::now();
    for (int i = 0; i < passes / 2 && ok; ++i)
      ok = copyFile(mapPath("/etc/params.dat").c_str(), (card + "/params.dat").c_str(), nullptr) &&
           mirrorCertStoreToSlot1();
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < passes / 2 && ok; ++i) ok = std::system(cp.c_str()) == 0;
    theirs += std::chrono::duration<double>(Clock::now() - start).count();
  }
  for (const std::string& f : files) {
    ::unlink(mapPath(f).c_str());
    ::unlink((card + f.substr(6)).c_str());
  }
  std::system(("rm -rf " + baseline + " && sync").c_str());
  if (!ok) {
    std::fprintf(stderr, "a copy failed\n");
    return 1;
  }
  const int done = passes / 2 * 2;
  std::printf("mirror pass (params + %zu files, sync): %6.1f passes/s   cp + sync: %6.1f passes/s   ratio %.2fx\n",
              files.size(), done / ours, done / theirs, theirs / ours);
  return 0;
}
