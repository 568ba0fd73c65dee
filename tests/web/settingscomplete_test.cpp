// Every settable parameter a model shows is on exactly one settings page:
// each model's pages are rendered from the content tree with the model's
// parameter store (adjusted in a child process, as the store stays
// adjusted for good) and their form fields collected.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/table/modeladjust.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "support/identity_fixture.h"
#include "web/support/settings_fixture.h"

namespace webtest {
namespace {

namespace fs = std::filesystem;

// These are the pages whose form fields are collected. A settable parameter counts only where it
// appears on one of them.
const char* const kPages[] = {
    "/network/ipv4.html",          "/network/ip4vlan.html",     "/network/ipv6.html",
    "/network/wlan.html",          "/network/dns.html",         "/network/snmp.html",
    "/network/bonjour.html",       "/network/email.html",       "/device/description.html",
    "/device/port.html",           "/device/usb.html",          "/device/time.html",
    "/device/notify.html",         "/device/relay.html",        "/security/ssl.html",
    "/security/details.html",      "/security/http.html",       "/security/port_access.html",
    "/security/authentication.html", "/security/rqcert.html",   "/security/encrypt.html",
    "/security/devacc.html",       "/maintenance/backup.html",  "/maintenance/showparams.html",
    "/maintenance/sdcard.html",
};

// Fields of the pages that are no parameters.
const std::set<std::string> kOtherFields = {"action", "EAProot", "RSAbits", "sub_req", "paramfile",
                                            "clear",  "checknow", "scanNow"};

// Checks one model per child process and writes every problem as one line into the report file.
class SettingsComplete : public SettingsFixture {
 protected:
  // Runs in the child: adjusts the store to the model, renders the pages
  // and reports every problem on standard error; the number of problems.
  // The report goes to a file the parent reads (named by the parent's pid).
  static std::string reportPath(int parentPid) { return "/tmp/settingscomplete-" + std::to_string(parentPid) + ".txt"; }

  int checkModel(const char* model) {
    // The file is named by the parent's pid through getppid, so the parent finds it through its
    // own getpid. If the file cannot be opened, the result is 1000, which makes the child's exit
    // code nonzero.
    FILE* report = std::fopen(reportPath(static_cast<int>(getppid())).c_str(), "w");
    if (report == nullptr) return 1000;
    const int problems = collectProblems(model, report);
    std::fclose(report);
    return problems;
  }

  // Lays the model's templates and identity and reads the product parameters, then renders every
  // page through the loopback engine. It returns the number of problems written to the report.
  int collectProblems(const char* model, FILE* report) {
    fs::copy(TEST_BINARY_DIR "/romfs/templates", dir_ + "/romfs/templates",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // A model whose identity fixture cannot be laid counts as 1000 problems.
    if (!layIdentityFixture(model, dir_)) return 1000;
    readProductParams(productParams());
    setRuntimeEnv();

    std::map<std::string, uint32_t> flagsOf;
    int count = 0;
    Param** items = paramStore.items(&count);
    // Each key is mapped to its flags, and this map is the only record of which keys are
    // parameters of the model.
    for (int i = 0; i < count; ++i) flagsOf[items[i]->key()] = items[i]->flags();

    int problems = 0;
    std::map<std::string, std::set<std::string>> pagesOf;
    // Captures the name attribute of every input, select and textarea element.
    const std::regex field("<(?:input|select|textarea)[^>]*\\sname=\"([^\"]+)\"");
    // Matches a brace followed by a letter, underscore, dot, ?, #, [ or -, which is a placeholder
    // the engine left unexpanded, such as "{sys_name}" or "{?HeadInfo}".
    const std::regex leftover("\\{[A-Za-z_.?#\\[-]");
    for (const char* page : kPages) {
      const std::string answer = get(page);
      const std::string body = bodyOf(answer);
      // A page that does not answer 200 is reported with its status line, cut at the first CR,
      // unless the status is 500. A 500 is the answer to a feature the model lacks.
      if (answer.rfind("HTTP/1.1 200", 0) != 0 && answer.rfind("HTTP/1.0 200", 0) != 0) {
        // Pages of features the model lacks are errors by design.
        if (answer.find(" 500 ") == std::string::npos) {
          std::fprintf(report, "%s: %s\n", page, answer.substr(0, answer.find('\r')).c_str());
          ++problems;
        }
        continue;
      }
      if (body.find("ERROR BUFFER OVERRUN") != std::string::npos || std::regex_search(body, leftover)) {
        std::fprintf(report, "%s: unexpanded or cut page\n", page);
        ++problems;
      }
      for (std::sregex_iterator m(body.begin(), body.end(), field), end; m != end; ++m) {
        std::string name = (*m)[1];
        // A leading "__" is dropped, so "__sys_name" counts as sys_name.
        if (name.compare(0, 2, "__") == 0) name.erase(0, 2);
        if (kOtherFields.count(name) || name.compare(0, 5, "self_") == 0) continue;
        auto known = flagsOf.find(name);
        // An unknown field, or a hidden one, is reported and is not counted as a place of that
        // parameter.
        if (known == flagsOf.end() || (known->second & (PF_HIDDEN | PF_ALWAYS_HIDDEN))) {
          std::fprintf(report, "%s: field %s is no parameter of the model\n", page, name.c_str());
          ++problems;
          continue;
        }
        // A read-only field is reported but still counted on its page, because no continue
        // follows.
        if (known->second & (PF_NOREPORT | PF_VOLATILE)) {
          std::fprintf(report, "%s: read-only %s is a field\n", page, name.c_str());
          ++problems;
        }
        pagesOf[name].insert(page);
      }
    }
    // Each settable parameter must appear on exactly one page. For example, a key found on both
    // ipv4.html and ipv6.html is reported as "on 2 pages" followed by both paths.
    for (const auto& entry : flagsOf) {
      const uint32_t flags = entry.second;
      if (flags & (PF_HIDDEN | PF_ALWAYS_HIDDEN | PF_NOREPORT | PF_VOLATILE)) continue;
      const auto pages = pagesOf.find(entry.first);
      const size_t on = pages == pagesOf.end() ? 0 : pages->second.size();
      if (on != 1) {
        std::string list;
        if (on) for (const std::string& p : pages->second) list += " " + p;
        std::fprintf(report, "%s: on %zu pages%s\n", entry.first.c_str(), on, list.c_str());
        ++problems;
      }
    }
    return problems;
  }
};

TEST_F(SettingsComplete, EverySettableParameterIsOnExactlyOnePage) {
  // In the threadsafe style the child runs the test binary again from its start. The store's
  // adjustment to a model stays in that child, and the parent's store is left unchanged.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* model : {"p353", "p330-wlan", "p365"}) {
    // The child's exit code is its problem count, so any problem fails the expectation.
    EXPECT_EXIT(std::exit(checkModel(model)), ::testing::ExitedWithCode(0), "") << model;
    const std::string path = reportPath(static_cast<int>(getpid()));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // An empty report means no problems. The file is removed so the next model's report starts
    // empty.
    EXPECT_EQ(text.str(), "") << model;
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace webtest
