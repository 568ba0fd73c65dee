/*
 * Runs the built program under scripts/hostmode in a forked launcher with a temporary data root
 * and network namespace of its own, and drives it from this host. launch() writes etc/params.dat,
 * etc/simusb.conf, dev/gpio.sim and the certificate pair as the options ask, then execs bash on
 * the script with the root, namespace and model in the environment, and waits for an address and
 * HTTP. Each HTTP helper rebuilds its curl command from address() at call time, so it follows
 * whatever address eth0 holds now. Board and USB host commands go through control sockets under
 * var/. stop(), also run by the destructor, ends the launcher, drops the namespace and veth and
 * deletes root and log.
 */
#include "web/support/hostmode_program.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/control_client.h"
#include "support/shell_command.h"
#include "support/whole_file.h"

namespace webtest {

namespace fs = std::filesystem;

// The deadline is fixed once; cond is asked once more after it, so a condition that turns true at
// the last moment still counts, and with seconds <= 0 cond runs exactly once.
bool eventuallyWithin(int seconds, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

namespace {

// Single-quotes text for sh: each embedded quote closes the quoting, adds an escaped quote and
// reopens, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool haveTool(const char* tool) {
  // An absolute path must be executable; a bare name is looked up by the shell's command -v.
  if (tool[0] == '/') return ::access(tool, X_OK) == 0;
  return runQuietly(std::string("command -v ") + tool);
}

}  // namespace

HostModeProgram::HostModeProgram() {
  // Unique per process and instance: tests of one run start side by side.
  static int counter = 0;
  // For example pid 1234567 on its third instance gives "hm34567x2", and hostInterface() makes
  // "hm34567x20" from it.
  ns_ = "hm" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
}

HostModeProgram::~HostModeProgram() { stop(); }

std::string HostModeProgram::missingFor(std::initializer_list<const char*> tools) {
  // The checks run in this order and the first one that fails is the reason returned, so root is
  // reported before any tool.
  if (geteuid() != 0) return "needs root for the network namespace";
  if (::access(TEST_BINARY_DIR "/usbdevsrv", X_OK) != 0) return "needs the program built (usbdevsrv)";
  if (!runQuietly("ip netns list")) return "needs ip netns";
  for (const char* tool : {"/usr/bin/curl", "openssl"})
    if (!haveTool(tool)) return std::string("needs ") + tool;
  for (const char* tool : tools)
    if (!haveTool(tool)) return std::string("needs ") + tool;
  return "";
}

bool HostModeProgram::launch(const HostModeOptions& options) {
  // mkdtemp fills in the XXXXXX in place; the log sits beside the root rather than inside it, so
  // stop() removes it separately.
  char pattern[] = "/tmp/hostmode.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    failure_ = "no temporary data root";
    return false;
  }
  root_ = pattern;
  log_ = root_ + ".log";
  fs::create_directories(root_ + "/etc");
  if (!options.params.empty()) {
    std::ofstream out(root_ + "/etc/params.dat");
    for (const std::string& line : options.params) out << line << "\n";
  }
  // Empty options write no file, leaving the launcher's defaults.
  if (!options.simusb.empty()) std::ofstream(root_ + "/etc/simusb.conf") << options.simusb;
  if (!options.board.empty()) {
    fs::create_directories(root_ + "/dev");
    std::ofstream(root_ + "/dev/gpio.sim") << options.board;
  }
  if (options.tlsPair) {
    fs::create_directories(root_ + "/flash");
    if (!runQuietly("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=usbdevsrv -keyout '" + root_ +
                    "/flash/cert_pkey.pem' -out '" + root_ + "/flash/cert_srv.pem' && chmod 600 '" + root_ +
                    "/flash/cert_pkey.pem'")) {
      failure_ = "openssl could not make a certificate pair";
      return false;
    }
  }

  // launcher_ stays set even when a wait below fails, so stop() still ends the launcher and cleans
  // up.
  launcher_ = fork();
  if (launcher_ < 0) {
    failure_ = "fork failed";
    return false;
  }
  if (launcher_ == 0) {
    setenv("APPLIANCE_ROOT", root_.c_str(), 1);
    setenv("HOSTMODE_NETNS", ns_.c_str(), 1);
    setenv("HOSTMODE_MODEL", options.model.c_str(), 1);
    // Both appending: the program's standard output (buffered) never
    // writes over lines its standard error added meanwhile.
    if (!freopen(log_.c_str(), "w", stdout) || !freopen(log_.c_str(), "a", stdout) ||
        !freopen(log_.c_str(), "a", stderr))
      _exit(127);
    setvbuf(stdout, nullptr, _IONBF, 0);
    execl("/bin/bash", "bash", TEST_SOURCE_DIR "/scripts/hostmode", TEST_BINARY_DIR "/usbdevsrv",
          static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the parent's atexit handlers and stream flushing in
    // the child.
    _exit(127);
  }
  if (!eventuallyWithin(60, [&] { return !address().empty(); })) {
    failure_ = "the program took no address";
    return false;
  }
  if (!waitForHttp(60)) {
    failure_ = "the program answers no HTTP at " + address();
    return false;
  }
  return true;
}

void HostModeProgram::stop() {
  if (launcher_ > 0) {
    kill(launcher_, SIGTERM);
    int status = 0;
    // waitpid with WNOHANG returns 0 while the launcher still runs, and its pid (or -1) once it is
    // reaped or gone.
    const bool ended = eventuallyWithin(20, [&] { return waitpid(launcher_, &status, WNOHANG) != 0; });
    if (!ended) {
      // The program is found through the namespace, which still exists at this point, and is
      // killed before the launcher.
      const pid_t program = programPid();
      if (program > 0) kill(program, SIGKILL);
      kill(launcher_, SIGKILL);
      waitpid(launcher_, &status, 0);
    }
    launcher_ = -1;
    // Both deletions run in one shell line; their failures are ignored.
    runQuietly("ip netns del " + ns_ + "; ip link del " + hostInterface());
  }
  std::error_code ec;
  // Clearing root_ makes a second stop(), such as the destructor's after an explicit call, do
  // nothing here.
  if (!root_.empty()) {
    fs::remove_all(root_, ec);
    fs::remove(log_, ec);
    root_.clear();
  }
}

std::string HostModeProgram::address() const {
  const std::string out = commandOutput("ip -n " + ns_ + " -4 -o addr show dev eth0");
  std::smatch m;
  // With -o each address is one line; the first inet match wins, so only the first IPv4 address is
  // returned.
  static const std::regex inet("inet ([0-9.]+)/");
  return std::regex_search(out, m, inet) ? m[1].str() : "";
}

std::string HostModeProgram::hostAddress() const {
  const std::string out = commandOutput("ip -4 -o addr show dev " + hostInterface());
  std::smatch m;
  static const std::regex inet("inet ([0-9.]+)/");
  return std::regex_search(out, m, inet) ? m[1].str() : "";
}

std::string HostModeProgram::log() const { return readWholeFile(log_); }

std::string HostModeProgram::failure() const {
  const std::string text = log();
  const size_t keep = 4000;
  // Only the last 4000 characters of the log are kept, so a long log still fits in a test message.
  return failure_ + "\n--- log ---\n" + (text.size() > keep ? text.substr(text.size() - keep) : text);
}

std::string HostModeProgram::get(const std::string& path, const std::string& curlArgs, bool withHeaders) const {
  // curlArgs goes in unquoted, so callers pass options already quoted for the shell, such as -H
  // 'Referer: ...'.
  return commandOutput("curl -s --max-time 30 " + std::string(withHeaders ? "-i " : "") + curlArgs + " " +
                       quoted("http://" + address() + path));
}

std::string HostModeProgram::postForm(const std::string& path, const std::string& form,
                                      const std::string& curlArgs) const {
  // As the device's own form does, the request names the device as its referrer.
  return commandOutput("curl -s --max-time 30 " + curlArgs + " -e " + quoted("http://" + address() + "/") + " --data " +
                       quoted(form) + " " + quoted("http://" + address() + path));
}

bool HostModeProgram::waitForHttp(int seconds) const {
  return eventuallyWithin(seconds, [&] {
    const std::string addr = address();
    return !addr.empty() &&
           runQuietly("curl -s -o /dev/null --max-time 2 " + quoted("http://" + addr + "/start.html"));
  });
}

std::string HostModeProgram::paramsValue(const std::string& key) const {
  std::istringstream in(readWholeFile(root_ + "/etc/params.dat"));
  // Leading spaces are allowed; the first matching line gives the value.
  const std::regex line("^ *" + key + " = (.*)$");
  std::string text;
  std::smatch m;
  while (std::getline(in, text))
    if (std::regex_match(text, m, line)) return m[1].str();
  return "";
}

bool HostModeProgram::paramsFileHas(const std::string& key, const std::string& value) const {
  // The value must be followed by a newline, so a last line without one does not match.
  return std::regex_search(readWholeFile(root_ + "/etc/params.dat"),
                           std::regex("(^|\n) *" + key + " = " + value + "\n"));
}

std::string HostModeProgram::inNamespace(const std::string& command) const {
  return commandOutput("ip netns exec " + ns_ + " sh -c " + quoted(command));
}

std::string HostModeProgram::board(const std::string& command) const {
  ControlClient client(root_ + "/var/simboard.ctl");
  return client.connected() ? client.ask(command) : "";
}

std::string HostModeProgram::usbHost(const std::string& command) const {
  ControlClient client(root_ + "/var/simusb.ctl");
  return client.connected() ? client.ask(command) : "";
}

int HostModeProgram::restarts() const {
  static const std::regex exitLine("\nhostmode: exit ");
  // The leading newline lets an exit line at the very start of the log count too.
  const std::string text = "\n" + log();
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), exitLine),
                                        std::sregex_iterator()));
}

bool HostModeProgram::waitForRestartAfter(int before, int seconds) {
  if (!eventuallyWithin(seconds, [&] { return restarts() > before; })) {
    failure_ = "the program did not restart";
    return false;
  }
  // The old address may stay on eth0 across the restart: wait for the
  // new program itself to answer.
  if (!eventuallyWithin(seconds, [&] { return programPid() > 0; }) || !waitForHttp(seconds)) {
    failure_ = "the program answers no HTTP after its restart";
    return false;
  }
  return true;
}

pid_t HostModeProgram::programPid() const {
  // The first pid in the namespace whose executable is named usbdevsrv is returned; pids whose exe
  // link cannot be read are skipped.
  std::istringstream pids(commandOutput("ip netns pids " + ns_));
  std::string pid;
  while (pids >> pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + pid + "/exe", ec);
    if (!ec && exe.filename() == "usbdevsrv") return static_cast<pid_t>(std::atoi(pid.c_str()));
  }
  return -1;
}

}  // namespace webtest
