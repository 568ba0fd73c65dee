// The mDNS responder task on eth0 of a private namespace. Its peers run in
// a second namespace: python3-zeroconf browses and acts as a second
// responder, dig sends legacy unicast queries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "net/discovery/bonjourtask.h"
#include "net/support/mdnsmessage.h"
#include "net/support/netfixture.h"
#include "params/store/paramstore.h"
#include "runtime/task/task.h"
#include "support/namespace_socket.h"

namespace {

using namespace std::chrono_literals;

const std::string kTool = std::string(TEST_SOURCE_DIR) + "/tests/net/tools/mdns_peer.py";

// Polls the condition every 20 ms until limitMs has passed, then checks once more so a condition
// that turns true during the last sleep still counts; the default 15000 ms allows 750 polls plus
// that final check.
bool eventually(const std::function<bool()>& condition, int limitMs = 15000) {
  for (int waited = 0; waited < limitMs; waited += 20) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Counts task table entries named "Bonjour" while the table lock is held; the tests pair it with
// bonjourRunning() to prove that exactly one responder exists, or none after a quit.
int bonjourTasks() {
  TLOCK();
  int count = 0;
  for (Task* t : taskTable)
    if (t && std::strcmp(t->name, "Bonjour") == 0) ++count;
  unlockTaskTable();
  return count;
}

class BonjourTaskTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    // A skip from the base fixture must return here, before any namespace or parameter is touched.
    if (IsSkipped()) return;
    if (::access("/usr/bin/dig", X_OK) != 0 ||
        !PrivateNetwork::run("/usr/bin/python3 -c 'import zeroconf, scapy' 2>/dev/null"))
      GTEST_SKIP() << "dig or python3-zeroconf missing";
    // These three keys are saved before the lines below change them.
    for (const char* key : {"ip4vlan_mgmt_untag", "bonjour", "bonjour_name"}) params_.save(key);
    productParams().usb_ports_phy = 0;
    // The product and default names set here are the ones every expected answer carries: HUB-35307
    // as host name and myHub-20D as instance prefix.
    std::strcpy(productParams().product_name, "myHub-20D");
    std::strcpy(productParams().default_name, "HUB-35307");
    setParam("ip4vlan_mgmt_untag", "on");
    setParam("ip4vlan_mgmt", "off");
    setParam("ip_addr", "10.8.0.1");
    setParam("bonjour", "on");
    setParam("bonjour_name", "");
    // The https and http ports show up as 443 and 80 in the browse results; TearDown sets both
    // back to 0.
    BonjourTask::setServicePorts(443, 80);
    PrivateNetwork::run("mkdir -p " + network_.dataRootDir() + "/etc");
    // The peer namespace name includes the process id, so that runs of the test in parallel use
    // different namespaces.
    peer_ = "mdnspeer" + std::to_string(::getpid());
    ASSERT_TRUE(PrivateNetwork::run("ip netns add " + peer_ + " && ip link set peer0 netns " + peer_));
    ASSERT_TRUE(PrivateNetwork::run("ip link set lo up && ip link set eth0 up && ip addr add 10.8.0.1/24 dev eth0"));
    ASSERT_TRUE(inPeer("ip link set lo up && ip link set peer0 up && ip addr add 10.8.0.2/24 dev peer0 && "
                       "ip route add 224.0.0.0/4 dev peer0"));
  }
  void TearDown() override {
    // The responder is stopped before the peer processes are killed and the namespace is deleted.
    stopResponder();
    for (int pid : background_) ::kill(pid, SIGTERM);
    // peer_ is still empty when SetUp skipped before naming the namespace, so there is nothing to
    // delete.
    if (!peer_.empty()) PrivateNetwork::run("ip netns del " + peer_);
    BonjourTask::setServicePorts(0, 0);
    NetworkTest::TearDown();
  }
  bool inPeer(const std::string& command) {
    // The command is wrapped in single quotes for sh -c, so it must not contain single quotes
    // itself.
    return PrivateNetwork::run("ip netns exec " + peer_ + " sh -c '" + command + "'");
  }
  std::string peerOutput(const std::string& command) {
    return PrivateNetwork::output("ip netns exec " + peer_ + " " + command + " 2>/dev/null");
  }
  // Starts a peer program in the background; its output goes to file.
  void background(const std::string& command, const std::string& file) {
    // "& echo $!" prints the pid of the backgrounded program; std::stoi parses it (and throws if
    // the output is not a number), and TearDown sends SIGTERM to each stored pid.
    const std::string pid = PrivateNetwork::output("ip netns exec " + peer_ + " " + command + " >" + file +
                                                   " 2>&1 & echo $!");
    background_.push_back(std::stoi(pid));
  }
  static std::string fileText(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string scratch(const char* name) const { return network_.dataRootDir() + "/" + name; }
  void startResponder() {
    // Starting the task is not enough: the helper waits until bonjourRunning() reports a positive
    // id.
    ASSERT_TRUE(startBonjourTask(nif_));
    ASSERT_TRUE(eventually([] { return bonjourRunning() > 0; }));
  }
  void stopResponder() {
    const int id = bonjourRunning();
    // Does nothing when no responder is running, so TearDown can call it after a test that stopped
    // the responder itself.
    if (id <= 0) return;
    postToTaskId(id, TaskMessage{0, MSG_QUIT, 0, 0});
    // Quitting counts as complete only when bonjourRunning() is -1 and the task table has no
    // "Bonjour" entry left.
    EXPECT_TRUE(eventually([] { return bonjourRunning() == -1 && bonjourTasks() == 0; }));
  }
  std::string dig(const std::string& options = "") {
    return peerOutput("dig -p 5353 @10.8.0.1 HUB-35307.local A +short +tries=1 +time=2 " + options);
  }
  std::string browse(const std::string& types) {
    // The tool prints one line per service as name|port|host|address, the form the tests search
    // for.
    return peerOutput("/usr/bin/python3 " + kTool + " browse 10.8.0.2 10 " + types);
  }

  // Sends raw datagrams from the peer namespace to the group.
  void sendFromPeer(const std::vector<std::vector<uint8_t>>& messages) {
    // Source port 0 gives an ephemeral port, so these datagrams do not come from port 5353; if the
    // socket cannot be made, nothing is sent.
    const int fd = udpSocketInNamespace(peer_, "10.8.0.2", 0, true);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    for (const std::vector<uint8_t>& m : messages)
      ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }

  std::string peer_;
  std::vector<int> background_;
};

TEST_F(BonjourTaskTest, BrowsersAndLegacyQueriesFindTheDefaultNames) {
  startResponder();
  EXPECT_TRUE(eventually([&] { return dig() == "10.8.0.1\n"; }));
  const std::string found = browse("_http._tcp.local. _https._tcp.local.");
  // With bonjour_name empty, the instance name is product_name@default_name.
  EXPECT_NE(found.find("myHub-20D@HUB-35307._http._tcp.local.|80|HUB-35307.local.|10.8.0.1"), std::string::npos)
      << found;
  EXPECT_NE(found.find("myHub-20D@HUB-35307._https._tcp.local.|443|HUB-35307.local.|10.8.0.1"), std::string::npos)
      << found;
}

TEST_F(BonjourTaskTest, LegacyQueriesDuringABrowseGetAnAnswerDigTakes) {
  // Each dig follows a browse question from port 5353 whose delayed answer
  // is still due: dig's reply must hold only dig's own question.
  startResponder();
  ASSERT_TRUE(eventually([&] { return dig() == "10.8.0.1\n"; }));
  // Query type 12 is PTR, the question a browser asks.
  const std::vector<uint8_t> browseQuestion = DnsBuilder(0, 0).question("_http._tcp.local", 12).bytes();
  for (int i = 0; i < 5; ++i) {
    // Binding to source port 5353 makes this a regular mDNS question, unlike dig's legacy query.
    const int fd = udpSocketInNamespace(peer_, "10.8.0.2", 5353, true);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(fd, browseQuestion.data(), browseQuestion.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    EXPECT_EQ(dig(), "10.8.0.1\n") << "query " << i;
  }
}

TEST_F(BonjourTaskTest, UnicastQueriesFromOutsideTheSubnetAreNotAnswered) {
  // The peer gets an off-subnet address, and the route lets the responder's side reach it, so only
  // the subnet check can keep an answer from coming back.
  ASSERT_TRUE(inPeer("ip addr add 192.0.2.9/32 dev peer0"));
  ASSERT_TRUE(PrivateNetwork::run("ip route add 192.0.2.0/24 via 10.8.0.2"));
  startResponder();
  EXPECT_TRUE(eventually([&] { return dig() == "10.8.0.1\n"; }));
  const std::string offLink = dig("-b 192.0.2.9");
  // rfind with position 0 tests whether the output starts with the address; an off-link query must
  // not get one.
  EXPECT_NE(offLink.rfind("10.8.0.1\n", 0), 0u) << offLink;
  EXPECT_NE(offLink.find("timed out"), std::string::npos) << offLink;
  // A normal query still gets its answer, so ignoring the off-link query did not stop the
  // responder.
  EXPECT_EQ(dig(), "10.8.0.1\n");
}

TEST_F(BonjourTaskTest, ASecondResponderHoldingTheNameMakesItRenameAndKeepTheNewName) {
  setParam("bonjour_name", "Office");
  // The peer already holds "Office (2)"; the responder, configured as "Office", is expected to end
  // up as "Office (3)".
  background("/usr/bin/python3 " + kTool + " respond 10.8.0.2 60 'Office (2)' _http._tcp.local. Other.local. 80",
             scratch("responder.out"));
  ASSERT_TRUE(eventually([&] { return fileText(scratch("responder.out")).find("registered") != std::string::npos; }))
      << fileText(scratch("responder.out"));
  startResponder();
  ASSERT_TRUE(eventually([] { return paramText("bonjour_name") == "Office (3)"; })) << paramText("bonjour_name");
  EXPECT_STREQ(bonjourInstanceName(), "Office (3)");
  const std::string found = browse("_https._tcp.local.");
  EXPECT_NE(found.find("Office (3)._https._tcp.local.|443|HUB-35307.local.|10.8.0.1"), std::string::npos) << found;
  // The new name must also be written to the parameter file in the data root.
  EXPECT_NE(fileText(network_.dataRootDir() + "/etc/params.dat").find("Office (3)"), std::string::npos);
}

TEST_F(BonjourTaskTest, SwitchingOffSaysGoodbyeAndSwitchingOnStartsAgain) {
  background("/usr/bin/python3 " + kTool + " listen 10.8.0.2 30", scratch("listen.out"));
  ASSERT_TRUE(eventually([&] { return fileText(scratch("listen.out")).find("listening") != std::string::npos; }));
  startResponder();
  const int first = bonjourRunning();
  // The listener prints name, type and TTL; a PTR (type 12) with TTL 7200 is the announcement, and
  // TTL 0 below is the goodbye.
  ASSERT_TRUE(eventually([&] { return fileText(scratch("listen.out")).find("_http._tcp.local. 12 7200") != std::string::npos; }))
      << fileText(scratch("listen.out"));
  setParam("bonjour", "off");
  paramStore.resetModified();
  broadcastToTasks(TaskMessage{0, MSG_PARAMS_CHANGED, 0, 0});
  EXPECT_TRUE(eventually([] { return bonjourRunning() == -1 && bonjourTasks() == 0; }));
  EXPECT_TRUE(eventually([&] { return fileText(scratch("listen.out")).find("_http._tcp.local. 12 0") != std::string::npos; }))
      << fileText(scratch("listen.out"));
  setParam("bonjour", "on");
  startResponder();
  // Switching back on must start a new task, so its id differs from the first one.
  EXPECT_NE(bonjourRunning(), first);
  EXPECT_TRUE(eventually([&] { return dig() == "10.8.0.1\n"; }));
}

TEST_F(BonjourTaskTest, OddPacketsOnTheLinkLeaveTheResponderAnswering) {
  startResponder();
  ASSERT_TRUE(eventually([&] { return dig() == "10.8.0.1\n"; }));
  auto header = [](uint8_t questions, uint8_t answers) {
    // A 12-byte DNS header in which only the low bytes of the question and answer counts are set.
    return std::vector<uint8_t>{0, 0, 0, 0, 0, questions, 0, answers, 0, 0, 0, 0};
  };
  auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<uint8_t> host = with(DnsBuilder::encodeName("HUB-35307.local"), {0, 1, 0, 1});
  // Besides the cases labelled inline, the sixth message is an answer whose data length of 0xFFFF
  // runs past the datagram; the last two are a truncated header and 3000 pointer bytes.
  sendFromPeer({
      with(header(1, 0), {0xC0, 12, 0, 1, 0, 1}),                    // a pointer to itself
      with(header(1, 0), {0xC0, 14, 0xC0, 12, 0, 1, 0, 1}),          // two pointers in a cycle
      with(header(1, 0), {0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0}),        // a forward pointer
      with(header(1, 0), {30, 'H', 'U', 'B'}),                       // a name leaving the packet
      with(header(9, 0), host),                                      // counts beyond the records
      with(header(0, 1), with(DnsBuilder::encodeName("HUB-35307.local"), {0, 1, 0, 1, 0, 0, 0, 9, 0xFF, 0xFF})),
      std::vector<uint8_t>(5, 0xFF),
      std::vector<uint8_t>(3000, 0xC0),
  });
  EXPECT_TRUE(eventually([&] { return dig() == "10.8.0.1\n"; }));
  // The responder is still answering and still a single task, so none of these packets ended or
  // duplicated it.
  EXPECT_EQ(bonjourTasks(), 1);
}

TEST_F(BonjourTaskTest, AHostClaimingTheNameOverAndOverLeavesLegacyQueriesAnswered) {
  // A burst of claims on the host name makes a storm; the claims go on
  // every 0.3 s while dig asks.
  startResponder();
  ASSERT_TRUE(eventually([&] { return dig() == "10.8.0.1\n"; }));
  const std::vector<uint8_t> claim =
      DnsBuilder(0, 0x8400).record(1, "HUB-35307.local", 1, 120, {10, 8, 0, 77}, 0x8001).bytes();
  // Twenty claims in one burst, followed by one every 300 ms from the thread below.
  sendFromPeer(std::vector<std::vector<uint8_t>>(20, claim));
  std::atomic<bool> stop{false};
  std::thread claimer([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      sendFromPeer({claim});
      std::this_thread::sleep_for(300ms);
    }
  });
  // The storm holds the next probe attempt for up to five seconds; then
  // the names are won again and stay answered between attempts.
  bool back = false;
  // Up to ten legacy queries, each bounded by dig's two-second timeout, wait for the first answer.
  for (int i = 0; i < 10 && !back; ++i) back = dig() == "10.8.0.1\n";
  int answered = 0;
  if (back)
    for (int i = 0; i < 6; ++i)
      if (dig() == "10.8.0.1\n") ++answered;
  stop = true;
  claimer.join();
  EXPECT_TRUE(back) << "no answer during the storm";
  EXPECT_GE(answered, 3) << "of 6 legacy queries";
  EXPECT_EQ(bonjourTasks(), 1);
}

TEST_F(BonjourTaskTest, ManyQueriesInTwoSecondsGetAFewMulticastAnswers) {
  background("/usr/bin/python3 " + kTool + " listen 10.8.0.2 30", scratch("listen.out"));
  ASSERT_TRUE(eventually([&] { return fileText(scratch("listen.out")).find("listening") != std::string::npos; }));
  startResponder();
  ASSERT_TRUE(eventually([&] { return dig() == "10.8.0.1\n"; }));
  // The announcement is in; what the listener sees from now on are answers.
  std::this_thread::sleep_for(1100ms);
  const size_t before = fileText(scratch("listen.out")).size();
  const int fd = udpSocketInNamespace(peer_, "10.8.0.2", 5353, true);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  // One hundred A questions 20 ms apart span about two seconds.
  for (int i = 0; i < 100; ++i) {
    const std::vector<uint8_t> question = DnsBuilder(0, 0).question("HUB-35307.local", 1).bytes();
    ::sendto(fd, question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  std::this_thread::sleep_for(300ms);
  const std::string heard = fileText(scratch("listen.out")).substr(before);
  int answers = 0;
  // Each occurrence of the host name with type 1 in the new listener output counts as one
  // multicast A answer.
  for (size_t at = heard.find("HUB-35307.local. 1 "); at != std::string::npos;
       at = heard.find("HUB-35307.local. 1 ", at + 1))
    ++answers;
  EXPECT_GE(answers, 1) << heard;
  EXPECT_LE(answers, 10) << heard;  // two seconds of questions (more on a slow machine), not one per question
}

TEST_F(BonjourTaskTest, TwoQuickStartsLeaveOneResponder) {
  ASSERT_TRUE(startBonjourTask(nif_));
  ASSERT_TRUE(startBonjourTask(nif_));
  // Two back-to-back starts must settle to one running responder and one task table entry.
  ASSERT_TRUE(eventually([] { return bonjourRunning() > 0 && bonjourTasks() == 1; }));
  const int running = bonjourRunning();
  EXPECT_TRUE(eventually([&] { return dig() == "10.8.0.1\n"; }));
  // The id does not change after answering, so no second task took over later.
  EXPECT_EQ(bonjourRunning(), running);
  EXPECT_EQ(bonjourTasks(), 1);
}

}  // namespace
