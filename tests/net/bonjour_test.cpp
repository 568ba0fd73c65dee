// The mDNS responder driven in-process: received messages are handed to it
// directly and what it sends is recorded instead of going to the network.
// The program clock is moved for the probe and answer delays.
#include <arpa/inet.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/discovery/bonjourtask.h"
#include "net/discovery/dnsname.h"
#include "net/support/mdnsmessage.h"
#include "net/support/netfixture.h"
#include "net/support/tsharkcheck.h"
#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/parambase.h"
#include "runtime/hooks.h"
#include "runtime/task/uptime.h"
#include "support/scratch_root.h"

namespace {

// Tests the mDNS responder by subclassing it so that transmit decodes and records each outgoing
// packet instead of sending it. The fixture saves the product identity and the bonjour_name and
// ip_addr parameters, then restores them after each test. start() rebuilds a responder in the
// order task start uses, and announced() then drives it through its probes to state 4 and discards
// what it sent. Tests feed hand-built DNS messages through receive() and move the uptime clock
// with shiftUptimeForTesting. They then check take()'s packets by section (0 question, 1 answer, 2
// authority, 3 additional) and record type, with StillClock freezing the board ticks so only those
// shifts move time.
constexpr uint16_t kA = 1, kPtr = 12, kTxt = 16, kSrv = 33, kAny = 255;
constexpr uint16_t kResponse = 0x8400;

// Returns the address in network byte order as inet_pton writes it, which is the order transmit's
// destination and MdnsSource addresses are compared in; an unparsable string leaves the word at 0.
uint32_t ip(const char* text) {
  uint32_t word = 0;
  inet_pton(AF_INET, text, &word);
  return word;
}

// One recorded transmission: the decoded message for record checks, the raw bytes for size and
// dissector checks, the destination in network order, the port in host order, and the VLAN, where
// -1 is the main interface.
struct Sent {
  DnsMessage message;
  std::vector<uint8_t> bytes;
  uint32_t to;
  uint16_t port;
  int vlan;
};

// Captures instead of sending: sent grows with each transmit until take() swaps it out, so each
// take() returns only the packets since the previous one.
class RecordingBonjour : public BonjourTask {
 public:
  RecordingBonjour() : BonjourTask(nullptr) {}
  std::vector<Sent> sent;
  std::vector<Sent> take() {
    std::vector<Sent> out;
    out.swap(sent);
    return out;
  }

 protected:
  // Concatenates the scatter parts in order before decoding, so a message built from several
  // iovecs decodes as one packet. It returns 1 for every call, so the responder never sees a send
  // fail here.
  int transmit(const iovec* parts, int count, uint32_t to, uint16_t port, int vlan) override {
    Sent s;
    for (int i = 0; i < count; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(parts[i].iov_base);
      s.bytes.insert(s.bytes.end(), p, p + parts[i].iov_len);
    }
    s.message = decodeDnsMessage(s.bytes);
    s.to = to;
    // Converted to host order so tests compare against plain 5353 and 49152.
    s.port = ntohs(port);
    s.vlan = vlan;
    sent.push_back(s);
    return 1;
  }
};

class BonjourTest : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    // The etc directory must exist for the parameter save that the rename test later finds in
    // etc/params.dat.
    std::filesystem::create_directories(path("etc"));
    savedProduct_ = productParams();
    params_.save("bonjour_name");
    params_.save("ip_addr");
    // Fixed product and device names make the expected names kHttp, kHttps and kHost below
    // predictable.
    std::strcpy(productParams().product_name, "myHub-20D");
    std::strcpy(productParams().default_name, "HUB-35307");
    // The https port is given first; probes and announcements list the https SRV with 443 before
    // the http SRV with 80.
    BonjourTask::setServicePorts(443, 80);
    setName("");
  }
  void TearDown() override {
    // The responder goes first, then the service bits are cleared, because mdnsServices outlives
    // each responder and would carry pending marks into the next test.
    responder_.reset();
    for (MdnsService& s : mdnsServices) s.clearBits();
    BonjourTask::setServicePorts(0, 0);
    productParams() = savedProduct_;
    ScratchRoot::TearDown();
  }
  void setName(const char* name) {
    setParam("bonjour_name", name);
    // The modified mark is cleared right after the write, so the parameter starts each test
    // unmarked with the chosen value.
    paramStore.find("bonjour_name")->clearModified();
  }
  // A fresh responder as the task's start makes it.
  RecordingBonjour& start() {
    responder_.reset(new RecordingBonjour());
    responder_->resetState(true);
    for (MdnsService& s : mdnsServices) s.clearBits();
    responder_->loadInstanceCounter();
    responder_->buildInstanceName();
    responder_->setHostAddress(ip("10.0.0.5"));
    return *responder_;
  }
  // Probes and announces; the announcement is left in sent.
  RecordingBonjour& announced() {
    RecordingBonjour& r = start();
    // The first call starts probing without sending. Each later 25 cs step sends one probe round,
    // three in all, and the fourth step sends the announcement.
    r.advanceProbes();
    for (int i = 0; i < 4; ++i) {
      shiftUptimeForTesting(25);
      r.advanceProbes();
    }
    EXPECT_EQ(r.probeState(), 4);
    r.take();
    return r;
  }
  // Port 5353 makes a normal mDNS querier; tests pass another port, such as 49152, to act as a
  // legacy resolver.
  static MdnsSource peer(uint16_t port = 5353, const char* address = "10.0.0.9") {
    MdnsSource s{};
    s.address = ip(address);
    s.port = port;
    s.vlan = -1;
    return s;
  }
  void receive(const std::vector<uint8_t>& bytes, const MdnsSource& source = peer()) {
    responder_->handlePacket(bytes.data(), bytes.size(), source);
  }

  ProductParams savedProduct_{};
  ParamRestorer params_;
  std::unique_ptr<RecordingBonjour> responder_;
};

// With an empty bonjour_name the instance label is product@device and the host label is the device
// name alone.
const std::string kHttp = "myHub-20D@HUB-35307._http._tcp.local";
const std::string kHttps = "myHub-20D@HUB-35307._https._tcp.local";
const std::string kHost = "HUB-35307.local";

// Only " (N)" with one or two digits at the very end, after at least one character, counts. For
// example, "Office (123)" gives -1 and "A (2)" gives 2. With false the text is untouched; with
// true the suffix and its space are cut off.
TEST(ConflictSuffix, OnlyATrailingOneOrTwoDigitNumberInParenthesesCounts) {
  struct Case {
    const char* text;
    int value;
    const char* cut;
  } cases[] = {
      {"Office (2)", 2, "Office"},      {"Office (42)", 42, "Office"}, {"Office (123)", -1, "Office (123)"},
      {"Office(2)", -1, "Office(2)"},   {"(2)", -1, "(2)"},            {" (2)", -1, " (2)"},
      {"A (2)", 2, "A"},                {"Office (x)", -1, "Office (x)"}, {"Office ()", -1, "Office ()"},
      {"Office (2) ", -1, "Office (2) "}, {"", -1, ""},
  };
  for (const Case& c : cases) {
    char text[64];
    std::strcpy(text, c.text);
    EXPECT_EQ(parseConflictSuffix(text, false), c.value) << c.text;
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(parseConflictSuffix(text, true), c.value) << c.text;
    EXPECT_STREQ(text, c.cut) << c.text;
  }
}

// copyLabelText copies at most max bytes, backing off to the last whole UTF-8 character, and
// returns the length copied. For example, "ab\xc3\xa9z" with max 3 would end on é's lead byte, so
// only "ab" (2) is kept.
TEST(LabelText, CutsNeverSplitAUtf8Character) {
  struct Case {
    const char* text;
    size_t max;
    const char* expected;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"ab\xc3\xa9z", 3, "ab"},              // é would be split after its first byte
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9"},
      {"a\xe2\x82\xac", 3, "a"},             // € (three bytes)
      {"\xf0\x9f\x98\x80x", 3, ""},          // a four-byte character
      {"short", 63, "short"},
  };
  for (const Case& c : cases) {
    char out[80];
    EXPECT_EQ(copyLabelText(out, c.text, c.max), std::strlen(c.expected)) << c.text;
    EXPECT_STREQ(out, c.expected) << c.text;
  }
}

// A plain name is published as "Office (2)", and an existing one- or two-digit suffix is kept and
// raised by one on rename. "Office (123)" has no valid suffix, so " (2)" is appended after it. The
// empty name and "Lab HUB-35307" are left as they are by renameAfterConflict.
TEST_F(BonjourTest, InstanceNameFollowsTheConfiguredNameAndRenamesOnlyNumberedNames) {
  struct Case {
    const char* configured;
    const char* first;
    const char* renamed;
  } cases[] = {
      {"", "myHub-20D@HUB-35307", "myHub-20D@HUB-35307"},
      {"Office", "Office (2)", "Office (3)"},
      {"Office (7)", "Office (7)", "Office (8)"},
      {"Lab HUB-35307", "Lab HUB-35307", "Lab HUB-35307"},
      {"Office (123)", "Office (123) (2)", "Office (123) (3)"},
  };
  for (const Case& c : cases) {
    setName(c.configured);
    RecordingBonjour& r = start();
    EXPECT_STREQ(bonjourInstanceName(), c.first) << c.configured;
    EXPECT_STREQ(r.hostLabel(), "HUB-35307");
    r.renameAfterConflict();
    EXPECT_STREQ(bonjourInstanceName(), c.renamed) << c.configured;
  }
}

// A tick counter that stands still while it lives: the program clock then
// moves only when the test moves it, however slowly the test runs.
bool stillTicks(int64_t* cs) {
  *cs = 0;
  // Reports success with a count of 0 on every call, so the clock never advances by itself.
  return true;
}
// Installs the frozen tick source for its lifetime and restores the default by passing nullptr on
// destruction; it must be declared before any clock read it should cover.
struct StillClock {
  StillClock() { setBoardTickSource(stillTicks); }
  ~StillClock() { setBoardTickSource(nullptr); }
};

TEST_F(BonjourTest, ProbesThreeTimesAQuarterSecondApartThenAnnounces) {
  StillClock still;
  RecordingBonjour& r = start();
  // Two calls with no time passed send nothing: the first probe waits a full 25 cs.
  r.advanceProbes();
  r.advanceProbes();
  EXPECT_TRUE(r.sent.empty());
  for (int round = 0; round < 3; ++round) {
    // At 24 cs the round is not yet due; the 25th centisecond sends it, which pins the probe
    // spacing to exactly a quarter second.
    shiftUptimeForTesting(24);
    r.advanceProbes();
    EXPECT_TRUE(r.sent.empty()) << round;
    shiftUptimeForTesting(1);
    r.advanceProbes();
    std::vector<Sent> probes = r.take();
    ASSERT_EQ(probes.size(), 2u) << round;
    const DnsMessage& host = probes[0].message;
    ASSERT_TRUE(host.ok);
    EXPECT_EQ(host.flags, 0);
    // The host probe asks ANY for the host name and proposes its A record, TTL 60, in the
    // authority section.
    ASSERT_EQ(host.find(0, kAny, kHost).size(), 1u);
    const std::vector<DnsRecord> a = host.find(2, kA, kHost);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].rrclass, 1);
    EXPECT_EQ(a[0].ttl, 60u);
    EXPECT_EQ(a[0].data, std::vector<uint8_t>({10, 0, 0, 5}));
    const DnsMessage& service = probes[1].message;
    ASSERT_TRUE(service.ok);
    // One service probe carries both instance names, with both proposed SRV records in the
    // authority section targeting the host name.
    EXPECT_EQ(service.find(0, kAny, kHttps).size(), 1u);
    EXPECT_EQ(service.find(0, kAny, kHttp).size(), 1u);
    const std::vector<DnsRecord> srv = service.find(2, kSrv);
    ASSERT_EQ(srv.size(), 2u);
    EXPECT_EQ(srv[0].port, 443);
    EXPECT_EQ(srv[1].port, 80);
    EXPECT_EQ(srv[0].target, kHost);
    EXPECT_EQ(probes[0].to, ip("224.0.0.251"));
    EXPECT_EQ(probes[0].port, 5353);
  }
  shiftUptimeForTesting(25);
  r.advanceProbes();
  std::vector<Sent> announcement = r.take();
  ASSERT_EQ(announcement.size(), 1u);
  const DnsMessage& m = announcement[0].message;
  ASSERT_TRUE(m.ok);
  // Only after three rounds does the announcement go out, flagged as an authoritative response.
  EXPECT_EQ(m.flags, kResponse);
  EXPECT_EQ(r.probeState(), 4);
  for (const std::string& name : {kHttps, kHttp}) {
    const std::vector<DnsRecord> srv = m.find(1, kSrv, name);
    const std::vector<DnsRecord> txt = m.find(1, kTxt, name);
    ASSERT_EQ(srv.size(), 1u) << name;
    ASSERT_EQ(txt.size(), 1u) << name;
    // 0x8001 is class IN with the cache-flush bit, used for the records unique to this host.
    EXPECT_EQ(srv[0].rrclass, 0x8001);
    EXPECT_EQ(txt[0].rrclass, 0x8001);
    // A TXT holding one zero-length string, since the services publish no keys.
    EXPECT_EQ(txt[0].data, std::vector<uint8_t>({0}));
  }
  const std::vector<DnsRecord> ptr = m.find(1, kPtr);
  ASSERT_EQ(ptr.size(), 2u);
  EXPECT_EQ(ptr[0].name, "_https._tcp.local");
  EXPECT_EQ(ptr[0].target, kHttps);
  EXPECT_EQ(ptr[1].target, kHttp);
  // PTR records are shared among instances, so they carry plain class IN without cache-flush, and
  // a TTL of 7200.
  EXPECT_EQ(ptr[0].rrclass, 1);
  EXPECT_EQ(ptr[0].ttl, 7200u);
  const std::vector<DnsRecord> a = m.find(1, kA, kHost);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].rrclass, 0x8001);
  // Compression: the announcement is far smaller than its names spelt out.
  EXPECT_LT(announcement[0].bytes.size(), 260u);
}

TEST_F(BonjourTest, BrowseQuestionsAreAnsweredAfterRotatingDelaysWithAdditionalRecords) {
  StillClock still;  // a delay is measured from the clock read before the question
  RecordingBonjour& r = announced();
  std::vector<int64_t> delays;
  for (int i = 0; i < 4; ++i) {
    // Waiting 100 cs keeps the once-a-second multicast limit from holding back the next answer.
    shiftUptimeForTesting(100);  // a record goes to the group at most once a second
    const int64_t before = uptimeCs();
    receive(DnsBuilder(0, 0).question("_http._tcp.local", kPtr).bytes());
    // A browse question is never answered at once: it sets answerDue, and sendDueAnswer returns 0
    // until the clock reaches it and 1 when it sends.
    EXPECT_TRUE(r.take().empty());
    ASSERT_NE(r.answerDue(), 0);
    delays.push_back(r.answerDue() - before);
    EXPECT_EQ(r.sendDueAnswer(), 0);
    shiftUptimeForTesting(r.answerDue() - uptimeCs());
    EXPECT_EQ(r.sendDueAnswer(), 1);
    std::vector<Sent> answers = r.take();
    ASSERT_EQ(answers.size(), 1u);
    const DnsMessage& m = answers[0].message;
    ASSERT_TRUE(m.ok);
    // Only the PTR that was asked for, http, is answered. Its SRV and TXT, and the host A, ride in
    // the additional section rather than as answers.
    ASSERT_EQ(m.find(1, kPtr).size(), 1u);
    EXPECT_EQ(m.find(1, kPtr)[0].target, kHttp);
    EXPECT_EQ(m.find(3, kSrv, kHttp).size(), 1u);
    EXPECT_EQ(m.find(3, kTxt, kHttp).size(), 1u);
    EXPECT_EQ(m.find(3, kA, kHost).size(), 1u);
    EXPECT_TRUE(m.find(1, kSrv).empty());
    EXPECT_TRUE(m.find(1, kPtr, "_https._tcp.local").empty());
    EXPECT_EQ(r.answerDue(), 0);
  }
  // Each delay of the rotation once, in turn.
  ASSERT_EQ(delays.size(), 4u);
  // Each delay is the previous one modulo 12 plus 3, keeping delays within 3..14 cs. For example,
  // 7 is followed by 10, and 12 by 3.
  for (size_t i = 1; i < delays.size(); ++i) EXPECT_EQ(delays[i], delays[i - 1] % 12 + 3) << i;
}

TEST_F(BonjourTest, AKnownAnswerSuppressesOnlyWithMoreThanHalfTheTtlLeft) {
  struct Case {
    uint32_t ttl;
    bool answered;
  } cases[] = {{4000, false}, {3601, false}, {3600, true}, {3000, true}};
  // The PTR is announced with TTL 7200, half of which is 3600. A known answer with 3601 suppresses
  // the reply, while one with 3600 does not. Each case uses a fresh responder so no earlier answer
  // or suppression carries over.
  for (const Case& c : cases) {
    RecordingBonjour& r = announced();
    receive(DnsBuilder(0, 0)
                .question("_http._tcp.local", kPtr)
                .record(1, "_http._tcp.local", kPtr, c.ttl, DnsBuilder::encodeName(kHttp))
                .bytes());
    shiftUptimeForTesting(12);
    r.sendDueAnswer();
    size_t ptrs = 0;
    for (const Sent& s : r.take()) ptrs += s.message.find(1, kPtr).size();
    EXPECT_EQ(ptrs, c.answered ? 1u : 0u) << c.ttl;
  }
}

// Suppression needs the known answer's target to be this instance; a PTR to another instance
// suppresses nothing, even with TTL 4500, above half of 7200.
TEST_F(BonjourTest, AKnownAnswerForAnotherInstanceSuppressesNothing) {
  RecordingBonjour& r = announced();
  receive(DnsBuilder(0, 0)
              .question("_http._tcp.local", kPtr)
              .record(1, "_http._tcp.local", kPtr, 4500, DnsBuilder::encodeName("Printer._http._tcp.local"))
              .bytes());
  shiftUptimeForTesting(12);
  r.sendDueAnswer();
  size_t ptrs = 0;
  for (const Sent& s : r.take()) ptrs += s.message.find(1, kPtr).size();
  EXPECT_EQ(ptrs, 1u);
}

TEST_F(BonjourTest, LegacyQueriesGetAUnicastReplyWithTheirIdAndNoCacheFlush) {
  RecordingBonjour& r = announced();
  // A source port other than 5353 marks a legacy resolver, which is answered immediately rather
  // than after a delay.
  receive(DnsBuilder(0x1234, 0x0100).question(kHost, kA).bytes(), peer(49152));
  std::vector<Sent> sent = r.take();
  ASSERT_EQ(sent.size(), 2u);
  // The unicast reply comes first, goes back to the sender's address and port, repeats the
  // question, and uses plain class IN.
  const Sent& unicast = sent[0];
  EXPECT_EQ(unicast.to, ip("10.0.0.9"));
  EXPECT_EQ(unicast.port, 49152);
  ASSERT_TRUE(unicast.message.ok);
  EXPECT_EQ(unicast.message.id, 0x1234);
  EXPECT_EQ(unicast.message.flags, 0x8500);  // RD echoed, QR and AA set
  ASSERT_EQ(unicast.message.find(0, kA, kHost).size(), 1u);
  const std::vector<DnsRecord> a = unicast.message.find(1, kA, kHost);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].rrclass, 1);
  EXPECT_EQ(a[0].data, std::vector<uint8_t>({10, 0, 0, 5}));
  // A multicast copy follows with id 0 and the cache-flush class, keeping other caches in step.
  const Sent& multicast = sent[1];
  EXPECT_EQ(multicast.to, ip("224.0.0.251"));
  EXPECT_EQ(multicast.message.id, 0);
  ASSERT_EQ(multicast.message.find(1, kA, kHost).size(), 1u);
  EXPECT_EQ(multicast.message.find(1, kA, kHost)[0].rrclass, 0x8001);
}

TEST_F(BonjourTest, ALegacyReplyCarriesOnlyItsOwnQuestionsAndAnswers) {
  // Another querier's browse question waits for its delayed answer when
  // the legacy query comes: the reply repeats and answers only the
  // legacy query's question, and the browse answer is still due.
  StillClock still;
  struct Case {
    const char* what;
    std::string name;
    uint16_t type;
  } cases[] = {{"host address", kHost, kA}, {"service record", kHttp, kSrv}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingBonjour& r = announced();
    receive(DnsBuilder(0, 0).question("_http._tcp.local", kPtr).bytes());
    ASSERT_TRUE(r.take().empty());
    const int64_t due = r.answerDue();
    ASSERT_NE(due, 0);
    receive(DnsBuilder(0x4321, 0).question(c.name, c.type).bytes(), peer(49152, "10.0.0.10"));
    std::vector<Sent> sent = r.take();
    ASSERT_GE(sent.size(), 1u);
    // The reply is the first packet to the legacy port. Counting its sections proves that the
    // pending browse question was neither repeated nor answered in it.
    const DnsMessage& reply = sent[0].message;
    ASSERT_EQ(sent[0].port, 49152);
    ASSERT_TRUE(reply.ok);
    std::vector<DnsRecord> questions, answers;
    for (const DnsRecord& record : reply.records) {
      if (record.section == 0) questions.push_back(record);
      if (record.section == 1) answers.push_back(record);
    }
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].name, c.name);
    EXPECT_EQ(questions[0].type, c.type);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].name, c.name);
    EXPECT_EQ(answers[0].type, c.type);
    EXPECT_TRUE(reply.find(3, kPtr).empty());
    EXPECT_TRUE(reply.find(1, kPtr).empty());
    // The browse answer still goes out, to the group, when due.
    EXPECT_EQ(r.answerDue(), due);
    shiftUptimeForTesting(due - uptimeCs());
    EXPECT_EQ(r.sendDueAnswer(), 1);
    sent = r.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.find(1, kPtr).size(), 1u);
  }
}

TEST_F(BonjourTest, AnswersGoOutOnTheVlanTheQuestionCameFrom) {
  RecordingBonjour& r = announced();
  MdnsSource vlan7 = peer();
  vlan7.vlan = 7;
  // A host question is answered at once, on the VLAN it arrived on.
  receive(DnsBuilder(0, 0).question(kHost, kA).bytes(), vlan7);
  std::vector<Sent> sent = r.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].vlan, 7);
  receive(DnsBuilder(0, 0).question("_https._tcp.local", kPtr).bytes(), vlan7);
  // The delayed browse answer remembers its VLAN until it is sent.
  shiftUptimeForTesting(12);
  EXPECT_EQ(r.sendDueAnswer(), 1);
  sent = r.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].vlan, 7);
  EXPECT_EQ(sent[0].message.find(1, kPtr).size(), 1u);
  r.sendGoodbye();
  sent = r.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].vlan, -1);  // the withdrawal goes out on the main interface
}

TEST_F(BonjourTest, ATruncatedQueryWaitsForTheNextPacket) {
  RecordingBonjour& r = announced();
  // 0x0200 is the truncated bit, so the responder holds the question and sends nothing yet.
  receive(DnsBuilder(0, 0x0200).question(kHttp, kSrv).bytes());
  EXPECT_TRUE(r.take().empty());
  // An empty follow-up from the same source completes the query. The held SRV question is then
  // answered, with the host A added.
  receive(DnsBuilder(0, 0).bytes());
  std::vector<Sent> sent = r.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message.find(1, kSrv, kHttp).size(), 1u);
  EXPECT_EQ(sent[0].message.find(3, kA, kHost).size(), 1u);
}

TEST_F(BonjourTest, PacketsFromItselfOrWithTooManyRecordsAreIgnored) {
  RecordingBonjour& r = announced();
  receive(DnsBuilder(0, 0).question(kHost, kA).bytes(), peer(5353, "10.0.0.5"));
  receive(DnsBuilder(0, kResponse).record(1, kHttp, kSrv, 60, DnsBuilder::srvData(80, "Other.local")).bytes(),
          peer(5353, "10.0.0.5"));
  DnsBuilder many(0, 0);
  // 101 questions exceed the limit and the whole packet is ignored; the 100-question packet below
  // is answered.
  for (int i = 0; i < 101; ++i) many.question(kHost, kA);
  receive(many.bytes());
  EXPECT_TRUE(r.take().empty());
  // Dropped packets change nothing: probing is still complete, the name is unchanged, and no
  // service is left pending.
  EXPECT_EQ(r.probeState(), 4);
  EXPECT_STREQ(bonjourInstanceName(), "myHub-20D@HUB-35307");
  for (const MdnsService& s : mdnsServices) EXPECT_EQ(s.pending, 0);
  DnsBuilder hundred(0, 0);
  for (int i = 0; i < 100; ++i) hundred.question(kHost, kA);
  receive(hundred.bytes());
  EXPECT_EQ(r.take().size(), 1u);
}

TEST_F(BonjourTest, ALostServiceConflictRenamesAndTheNameIsKept) {
  setName("Office");
  // Stopping after one probe round leaves the service record in probing when the competing answer
  // arrives.
  RecordingBonjour& r = start();
  r.advanceProbes();
  shiftUptimeForTesting(25);
  r.advanceProbes();
  r.take();
  EXPECT_STREQ(bonjourInstanceName(), "Office (2)");
  // Another host answers for "Office (2)".
  receive(DnsBuilder(0, kResponse)
              .record(1, "Office (2)._http._tcp.local", kSrv, 120, DnsBuilder::srvData(80, "Other.local"), 0x8001)
              .bytes());
  // The rename is immediate and sends probing back to state 0 without transmitting anything.
  EXPECT_STREQ(bonjourInstanceName(), "Office (3)");
  EXPECT_EQ(r.probeState(), 0);
  EXPECT_TRUE(r.take().empty());
  for (int i = 0; i < 4; ++i) {
    shiftUptimeForTesting(25);
    r.advanceProbes();
  }
  EXPECT_EQ(r.probeState(), 4);
  // Once probing with the new name completes, the name is written to bonjour_name and saved to the
  // parameter file.
  EXPECT_EQ(paramText("bonjour_name"), "Office (3)");
  EXPECT_NE(readFile("etc/params.dat").find("Office (3)"), std::string::npos);
  // A new responder loads the saved name and keeps it as is.
  start();
  EXPECT_STREQ(bonjourInstanceName(), "Office (3)");
}

TEST_F(BonjourTest, AnIdenticalRecordIsNoConflict) {
  setName("Office");
  RecordingBonjour& r = start();
  r.advanceProbes();
  // Both records match this host: the same port and a target that differs only in letter case, and
  // the same address, so they are no conflict.
  receive(DnsBuilder(0, kResponse)
              .record(1, "Office (2)._http._tcp.local", kSrv, 120, DnsBuilder::srvData(80, "hub-35307.local"), 0x8001)
              .record(1, kHost, kA, 120, {10, 0, 0, 5}, 0x8001)
              .bytes());
  EXPECT_STREQ(bonjourInstanceName(), "Office (2)");
  EXPECT_EQ(r.probeState(), 0);
  shiftUptimeForTesting(25);
  r.advanceProbes();
  // Probing carries on from where it was instead of restarting.
  EXPECT_EQ(r.probeState(), 1);
}

TEST_F(BonjourTest, AnotherAddressForTheHostNameWhileProbingRestartsTheProbes) {
  RecordingBonjour& r = start();
  r.advanceProbes();
  for (int i = 0; i < 2; ++i) {
    shiftUptimeForTesting(25);
    r.advanceProbes();
  }
  EXPECT_EQ(r.probeState(), 2);
  // A cache-flush A with another address for the host name during probing restarts the probes.
  // Only the host name is affected, so the instance name does not change.
  receive(DnsBuilder(0, kResponse).record(1, kHost, kA, 120, {10, 0, 0, 77}, 0x8001).bytes());
  EXPECT_EQ(r.probeState(), 0);
  EXPECT_STREQ(bonjourInstanceName(), "myHub-20D@HUB-35307");
}

TEST_F(BonjourTest, AConflictStormSpacesProbeAttemptsFiveSecondsApartAndTheNamesStayAnswered) {
  // A host claims the device's host name with another address every 0.3 s
  // for 30 s while a legacy querier asks for it every second.
  StillClock still;
  RecordingBonjour& r = announced();
  // Each claim is a cache-flush A for the host name with another address.
  const std::vector<uint8_t> claim = DnsBuilder(0, kResponse).record(1, kHost, kA, 120, {10, 0, 0, 77}, 0x8001).bytes();
  std::vector<int64_t> probes;
  int asked = 0, answered = 0;
  // 600 steps of 5 cs give 30 s. A claim arrives every 6 steps (0.3 s), and a legacy query every
  // 20 steps, at offsets 10, 30 and so on.
  for (int step = 0; step < 600; ++step) {
    shiftUptimeForTesting(5);
    if (step % 6 == 0) receive(claim);
    if (step % 20 == 10) {
      ++asked;
      receive(DnsBuilder(static_cast<uint16_t>(step), 0).question(kHost, kA).bytes(), peer(49152));
    }
    r.advanceProbes();
    for (const Sent& s : r.take()) {
      if (s.port == 49152 && !s.message.find(1, kA, kHost).empty()) ++answered;
      // A probe is recognised as a query-flagged message (flags 0) with a question for the host
      // name; its time is recorded.
      if (s.message.flags == 0 && !s.message.find(0, kAny, kHost).empty()) probes.push_back(uptimeCs());
    }
  }
  // Fifteen claims make a storm after 4.5 s; from then on one probe
  // attempt (three probes) at most in any five seconds.
  ASSERT_FALSE(probes.empty());
  // Only probes starting 500 cs after the first one are checked. For each, the probes up to 500 cs
  // later are counted, so three probes per five seconds is the most allowed.
  const int64_t stormFrom = probes.front() + 500;
  size_t most = 0;
  for (size_t i = 0; i < probes.size(); ++i) {
    if (probes[i] < stormFrom) continue;
    size_t inWindow = 0;
    for (size_t j = i; j < probes.size() && probes[j] < probes[i] + 500; ++j) ++inWindow;
    most = std::max(most, inWindow);
  }
  EXPECT_LE(most, 3u) << "probes in five seconds";
  // The limit on probing must not stop legacy queries for the name from being answered at least
  // half the time.
  EXPECT_GE(answered * 2, asked) << answered << " of " << asked << " legacy queries answered";
  // A few claims, no storm: each still sends the responder back to probing.
  RecordingBonjour& calm = announced();
  for (int i = 0; i < 3; ++i) {
    // Claims 2 s apart stay below the storm rate, so each one restarts probing at once and four
    // steps complete it again.
    shiftUptimeForTesting(200);
    receive(claim);
    EXPECT_EQ(calm.probeState(), 0) << i;
    for (int j = 0; j < 4; ++j) {
      shiftUptimeForTesting(25);
      calm.advanceProbes();
    }
    EXPECT_EQ(calm.probeState(), 4) << i;
  }
}

TEST_F(BonjourTest, ARecordIsMulticastAtMostOnceASecondButProbesAreDefendedSooner) {
  StillClock still;
  RecordingBonjour& r = announced();
  // 100 questions for the host name in two seconds, every other one a
  // legacy query: every legacy query gets its reply, the group the
  // address twice.
  int multicast = 0, unicast = 0;
  for (int i = 0; i < 100; ++i) {
    // Odd i use the legacy port 49152. The loop spans 200 cs in 2 cs steps, so the group gets the
    // address twice while every legacy query gets its own reply.
    receive(DnsBuilder(static_cast<uint16_t>(i), 0).question(kHost, kA).bytes(), peer(i % 2 ? 49152 : 5353));
    for (const Sent& s : r.take()) {
      const bool hasAddress = !s.message.find(1, kA, kHost).empty();
      if (s.to == ip("224.0.0.251") && hasAddress) ++multicast;
      if (s.port == 49152 && hasAddress) ++unicast;
    }
    shiftUptimeForTesting(2);
  }
  EXPECT_EQ(multicast, 2);
  EXPECT_EQ(unicast, 50);
  // On another VLAN the address goes out at once; a probe for the host
  // name 0.3 s after its last answer is answered.
  shiftUptimeForTesting(100);
  receive(DnsBuilder(0, 0).question(kHost, kA).bytes());
  ASSERT_EQ(r.take().size(), 1u);
  MdnsSource vlan7 = peer();
  vlan7.vlan = 7;
  // 100 cs after the last multicast on the main interface an answer goes out; the same question on
  // VLAN 7 is answered too, because the once-a-second limit is kept per interface.
  receive(DnsBuilder(0, 0).question(kHost, kA).bytes(), vlan7);
  EXPECT_EQ(r.take().size(), 1u);
  shiftUptimeForTesting(30);
  // A question with a proposed A in the authority section is a probe. It is answered 30 cs after
  // the last answer, well within the one-second limit.
  receive(DnsBuilder(0, 0).question(kHost, kAny).record(2, kHost, kA, 120, {10, 0, 0, 5}).bytes());
  const std::vector<Sent> defended = r.take();
  ASSERT_EQ(defended.size(), 1u);
  // Service records as well.
  shiftUptimeForTesting(100);
  // The SRV follows the same limit: answered after 100 cs, but not 50 cs later.
  receive(DnsBuilder(0, 0).question(kHttp, kSrv).bytes());
  EXPECT_EQ(r.take().size(), 1u);
  shiftUptimeForTesting(50);
  receive(DnsBuilder(0, 0).question(kHttp, kSrv).bytes());
  EXPECT_TRUE(r.take().empty());
}

TEST_F(BonjourTest, KnownAnswersInAQueryAreNoClaim) {
  setName("Office");
  RecordingBonjour& r = announced();
  // A record in the answer section of a query (flags 0) is a known answer, not a claim, so an SRV
  // with another target causes no rename and no reprobe.
  receive(DnsBuilder(0, 0)
              .question("_http._tcp.local", kPtr)
              .record(1, "Office (2)._http._tcp.local", kSrv, 120, DnsBuilder::srvData(80, "Stale.local"))
              .bytes());
  EXPECT_STREQ(bonjourInstanceName(), "Office (2)");
  EXPECT_EQ(r.probeState(), 4);
}

TEST_F(BonjourTest, LongNamesGiveLabelsOfAtMost63Bytes) {
  const std::string sixtyFour(64, 'n');
  std::string accented;
  while (accented.size() < 64) accented += "\xc3\xa9";  // é, 32 times
  struct Case {
    std::string configured;
    std::string product;
    std::string device;
  } cases[] = {
      {sixtyFour, "myHub-20D", "HUB-35307"},
      {accented, "myHub-20D", "HUB-35307"},
      {"", std::string(100, 'p'), std::string(120, 'd')},
      {"Lab " + std::string(60, 'x') + "HUB-35307", "myHub-20D", "HUB-35307"},
  };
  for (const Case& c : cases) {
    setName(c.configured.c_str());
    std::strcpy(productParams().product_name, c.product.c_str());
    std::strcpy(productParams().default_name, c.device.c_str());
    RecordingBonjour& r = start();
    r.advanceProbes();
    for (int i = 0; i < 4; ++i) {
      shiftUptimeForTesting(25);
      r.advanceProbes();
    }
    const std::vector<Sent> sent = r.take();
    // Three probe rounds of two packets plus the announcement give seven packets.
    ASSERT_EQ(sent.size(), 7u);
    for (const Sent& s : sent) {
      ASSERT_TRUE(s.message.ok) << c.configured;
      for (const DnsRecord& record : s.message.records)
        for (int length : record.labelLengths) EXPECT_LE(length, 63) << record.name;
    }
    EXPECT_LE(std::strlen(bonjourInstanceName()), 63u);
    EXPECT_LE(std::strlen(r.hostLabel()), 63u);
    // A name written back is one bonjour_name takes.
    if (r.conflictCounter() != 0) {
      EXPECT_EQ(paramText("bonjour_name"), bonjourInstanceName());
    }
    // The cut name is still matched as ours.
    receive(DnsBuilder(0, 0).question(std::string(bonjourInstanceName()) + "._http._tcp.local", kSrv).bytes());
    EXPECT_EQ(r.take().size(), 1u) << c.configured;
  }
}

TEST(MdnsSourceRule, UnicastPacketsMustComeFromTheRowsSubnetOrLinkLocal) {
  struct Case {
    bool unicast;
    const char* source;
    const char* rowAddress;
    const char* rowMask;
    int onLink;
  } cases[] = {
      {false, "192.0.2.1", "10.0.0.5", "255.255.255.0", 1},  // group sockets see only the link
      {true, "10.0.0.9", "10.0.0.5", "255.255.255.0", 1},
      {true, "10.0.1.9", "10.0.0.5", "255.255.255.0", 0},
      {true, "10.0.1.9", "10.0.0.5", "255.255.0.0", 1},
      {true, "169.254.7.7", "10.0.0.5", "255.255.255.0", 1},
      {true, "10.0.0.9", "0.0.0.0", "0.0.0.0", 0},
  };
  for (const Case& c : cases) {
    MdnsSource s{};
    s.unicastSocket = c.unicast;
    s.address = ip(c.source);
    s.rowAddress = ip(c.rowAddress);
    s.rowMask = ip(c.rowMask);
    EXPECT_EQ(mdnsSourceOnLink(s), c.onLink) << c.source << " " << c.rowMask;
  }
}

TEST_F(BonjourTest, AnOffLinkUnicastQueryGetsNoAnswer) {
  RecordingBonjour& r = announced();
  MdnsSource routed = peer(49152, "192.0.2.9");
  routed.unicastSocket = true;
  routed.rowAddress = ip("10.0.0.5");
  routed.rowMask = ip("255.255.255.0");
  // A unicast query and a competing SRV from a routed source are both ignored: nothing is sent and
  // there is no rename.
  receive(DnsBuilder(7, 0).question(kHost, kA).bytes(), routed);
  receive(DnsBuilder(0, kResponse).record(1, kHttp, kSrv, 60, DnsBuilder::srvData(80, "Other.local")).bytes(), routed);
  EXPECT_TRUE(r.take().empty());
  EXPECT_STREQ(bonjourInstanceName(), "myHub-20D@HUB-35307");
  MdnsSource local = routed;
  local.address = ip("10.0.0.9");
  // From an on-link address the query is answered with the legacy reply and its multicast copy.
  receive(DnsBuilder(7, 0).question(kHost, kA).bytes(), local);
  EXPECT_EQ(r.take().size(), 2u);
}

TEST_F(BonjourTest, MalformedMessagesMatchNothingAndLeaveNoMarks) {
  RecordingBonjour& r = announced();
  const std::vector<uint8_t> question = DnsBuilder(0, 0).question(kHost, kA).bytes();
  // Builds a 12-byte header with the question count in byte 5 and the answer count in byte 7, the
  // low bytes of the big-endian counts; each count stays below 256.
  auto header = [](uint16_t questions, uint16_t answers) {
    return std::vector<uint8_t>{0, 0, 0, 0, 0, static_cast<uint8_t>(questions), 0, static_cast<uint8_t>(answers), 0, 0, 0, 0};
  };
  auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The question's bytes without their header, to splice into crafted packets.
  const std::vector<uint8_t> hostQuestion(question.begin() + 12, question.end());
  const std::vector<std::vector<uint8_t>> cases = {
      with(header(1, 0), {0xC0, 12, 0, 1, 0, 1}),                         // pointer to itself
      with(header(2, 0), with(hostQuestion, {0xC0, 33, 0, 1, 0, 1})),       // forward pointer (to its own target)
      with(header(1, 0), {0xC0, 40, 0, 1, 0, 1}),                         // pointer past the end
      with(header(1, 0), {9, 'H', 'U', 'B'}),                             // label leaves the packet
      with(header(1, 0), {0x40, 'x', 0, 0, 1, 0, 1}),                     // reserved label type
      with(header(2, 0), hostQuestion),                                   // counts beyond the records
      with(header(0, 1), with(DnsBuilder::encodeName(kHost), {0, 1, 0, 1, 0, 0, 0, 60, 0, 9, 10})),  // data past the end
      with(header(1, 0), {9}),
  };
  // Each bad packet must produce no transmission and leave no service pending, so a parse failure
  // undoes any matching done so far.
  for (size_t i = 0; i < cases.size(); ++i) {
    receive(cases[i]);
    EXPECT_TRUE(r.take().empty()) << i;
    for (const MdnsService& s : mdnsServices) EXPECT_EQ(s.pending, 0) << i;
  }
  // Two pointers in a cycle, the second placed after the first.
  std::vector<uint8_t> cycle = with(header(1, 0), {0xC0, 14, 0xC0, 12, 0, 1, 0, 1});
  receive(cycle);
  EXPECT_TRUE(r.take().empty());
  // A well-formed question afterwards is still answered, so the bad input has left no state
  // behind.
  receive(question);
  EXPECT_EQ(r.take().size(), 1u);
}

TEST_F(BonjourTest, GoodbyeWithdrawsThePointersWithTtlZero) {
  RecordingBonjour& r = announced();
  // The goodbye is one packet withdrawing both PTR records with TTL 0, and it does not touch the
  // conflict counter.
  r.sendGoodbye();
  std::vector<Sent> sent = r.take();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<DnsRecord> ptr = sent[0].message.find(1, kPtr);
  ASSERT_EQ(ptr.size(), 2u);
  for (const DnsRecord& record : ptr) EXPECT_EQ(record.ttl, 0u);
  EXPECT_EQ(r.conflictCounter(), 0);
}

TEST(DnsNameReader, FollowsOnlyBackwardPointersAndStaysInBounds) {
  // "a.b" at 12, then "c" + pointer to 12 at 17.
  const std::vector<uint8_t> message = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 1, 'b', 0, 1, 'c', 0xC0, 12};
  size_t cursor = 17;
  DnsName name;
  ASSERT_EQ(readDnsName(message.data(), message.size(), &cursor, &name), 1);
  // After a pointer the cursor stops just past the pointer's two bytes, not at the target. The
  // name is c.a.b, and labelIs matches "C" regardless of case.
  EXPECT_EQ(cursor, message.size());
  ASSERT_EQ(name.count, 3);
  EXPECT_TRUE(name.labelIs(0, "C"));
  EXPECT_TRUE(name.labelIs(2, "b"));
  // The same bytes cut short.
  cursor = 17;
  // With one byte less, the pointer is incomplete and the read fails.
  EXPECT_EQ(readDnsName(message.data(), message.size() - 1, &cursor, &name), 0);
  // A chain of 33 backward pointers is refused, 32 are followed.
  for (int pointers : {32, 33}) {
    std::vector<uint8_t> chain(12, 0);
    chain.push_back(0);
    for (int i = 0; i < pointers; ++i) {
      // The first pointer targets the root label at 12, and each later one the previous pointer.
      // Reading from the last pointer therefore follows the given number of hops.
      const size_t target = chain.size() - (i == 0 ? 1 : 2);
      chain.push_back(static_cast<uint8_t>(0xC0 | target >> 8));
      chain.push_back(static_cast<uint8_t>(target));
    }
    cursor = chain.size() - 2;
    EXPECT_EQ(readDnsName(chain.data(), chain.size(), &cursor, &name), pointers <= 32 ? 1 : 0) << pointers;
  }
  // Names longer than 256 bytes.
  std::vector<uint8_t> longName(12, 0);
  // Five 63-byte labels with their length bytes and the final zero make 321 bytes, so the read is
  // refused.
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'x');
  }
  longName.push_back(0);
  cursor = 12;
  EXPECT_EQ(readDnsName(longName.data(), longName.size(), &cursor, &name), 0);
}

}  // namespace

namespace {

TEST_F(BonjourTest, TsharkFindsNothingWrongInAnyPacketSent) {
  // The dissector is an external program; without it the test is skipped rather than failed.
  if (!tsharkAvailable()) GTEST_SKIP() << "tshark not installed";
  setName("Office");
  RecordingBonjour& r = start();
  std::vector<std::vector<uint8_t>> packets;
  auto keep = [&] {
    for (const Sent& s : r.take()) packets.push_back(s.bytes);
  };
  // The probes and the announcement come first, the same seven packets as announced() produces.
  r.advanceProbes();
  for (int i = 0; i < 4; ++i) {
    shiftUptimeForTesting(25);
    r.advanceProbes();
  }
  keep();
  // This packet mixes a browse question, answered when due, with a host question answered at once.
  receive(DnsBuilder(0, 0).question("_https._tcp.local", kPtr).question(kHost, kA).bytes());
  shiftUptimeForTesting(12);
  r.sendDueAnswer();
  // A legacy query with the recursion-desired bit, answered by unicast to port 49152.
  receive(DnsBuilder(0x77, 0x0100).question("_http._tcp.local", kPtr).bytes(), peer(49152));
  receive(DnsBuilder(0, 0).question("Office (2)._http._tcp.local", kAny).bytes());
  shiftUptimeForTesting(12);
  r.sendDueAnswer();
  r.sendGoodbye();
  keep();
  // All eleven packets are given to the dissector, which must report no problems. Its output must
  // show the renamed instance's SRV and the host A with cache-flush.
  ASSERT_EQ(packets.size(), 11u);
  EXPECT_EQ(tsharkProblems(packets, 5353, 5353), "");
  const std::string dissection = tsharkDissection(packets, 5353, 5353);
  EXPECT_NE(dissection.find("Office (2)._http._tcp.local: type SRV"), std::string::npos);
  EXPECT_NE(dissection.find("HUB-35307.local: type A, class IN, cache flush"), std::string::npos);
}

}  // namespace
