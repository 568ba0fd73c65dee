// Key and self-signed certificate generation through generateKeyAndCert
// against "openssl req -x509 -newkey rsa:N -nodes" in the same run, at 2048
// and 4096 bits. The two alternate; medians of the runs (default 20, or
// the first argument). Ratio = baseline / ours (1.0: as fast as openssl).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "maint/cert/certgen.h"
#include "maint/cert/certinfo.h"
#include "maint/cert/certstore.h"
#include "maint/cert/certvalidate.h"
#include "runtime/file/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the middle of a sorted copy, the upper middle for an even count: {3,1,4,2} sorts to
// {1,2,3,4} and gives v[2] = 3; 0.0 when empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Resets the own-certificate record under the store lock to fixed subject and validity attributes
// plus the key size, then reports whether validateCertRequest accepts it as a CERT_OWN request.
bool fillRecord(int bits) {
  CertStoreLock lock;
  CertInfo* r = getCertInfo();
  const char* values[][2] = {{"ctry", "DE"}, {"sn", "Germany"}, {"ln", "Berlin"}, {"on", "pel"},
                             {"cn", "HUB-35307"}, {"syear", "2023"}, {"smon", "5"}, {"sday", "1"},
                             {"eyear", "2025"}, {"emon", "5"}, {"eday", "1"}};
  r->clearAttributes();
  for (auto& v : values) r->setAttribute(certAttributeIndex(v[0]), v[1], -1, 0, nullptr, false);
  r->keyBits = bits;
  return validateCertRequest(r, CERT_OWN);
}

}  // namespace

int main(int argc, char** argv) {
  // A count of 0, or an argument atoi cannot read, becomes 1, so median never gets an empty
  // vector.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  char rootTemplate[] = "/tmp/bench-cert-XXXXXX";
  if (mkdtemp(rootTemplate) == nullptr) return 1;
  const std::string root = rootTemplate;
  // The flash directory exists under the temporary root before setDataRoot points the program's
  // paths there.
  std::filesystem::create_directories(root + "/flash");
  setDataRoot(root.c_str());
  for (int bits : {2048, 4096}) {
    std::vector<double> ours, baseline;
    const std::string command = "openssl req -x509 -newkey rsa:" + std::to_string(bits) +
                                " -nodes -subj /CN=HUB-35307 -days 730 -keyout " + root + "/k.pem -out " + root +
                                "/c.pem >/dev/null 2>&1";
    for (int i = 0; i < runs; ++i) {
      // The record is refilled before every run, so each generation starts from the same input.
      if (!fillRecord(bits)) return 1;
      auto start = Clock::now();
      if (!generateKeyAndCert(getCertInfo(), CERT_OWN)) return 1;
      ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      if (std::system(command.c_str()) != 0) return 1;
      baseline.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double m = median(ours), b = median(baseline);
    // Ratio is baseline over ours, e.g. openssl at 300 ms and ours at 200 ms print 1.50; it prints
    // 0 when our median is 0.
    std::printf("rsa %4d: generateKeyAndCert %8.1f ms  openssl req %8.1f ms  ratio %5.2f (median of %d)\n", bits,
                m * 1e3, b * 1e3, m > 0 ? b / m : 0.0, runs);
  }
  std::filesystem::remove_all(root);
  return 0;
}
