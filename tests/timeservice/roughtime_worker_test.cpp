// The Roughtime check as the user meets it, on fakes: the worker's verdict and
// its box after the service time is stored, and what 确定 in 自动较准 does with
// each verdict. The signed answers come from the test peer, in process.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "fetch_fixture.h"
#include "tests/clock/at.h"
#include "tests/support/fakes.h"
#include "tests/support/roughtime_peer.h"

namespace {

constexpr const char* Success = "时间同步成功，感觉您的使用！";

// Hands each request to the peer the entry names (by port), with no socket;
// what a peer does not answer is no answer over UDP nor TCP.
class PeerTransport : public RoughtimeTransport {
 public:
  // Peers keyed by the entry's port string. at() throws for a port with no peer here, so RunWorker
  // registers its one peer under "2002", the port its server entry names.
  std::map<std::string, RoughtimePeer*> peers;
  // Runs inside OverUdp before the peer is asked. The ordering test uses it to snapshot the stored
  // time and trust as they stand at query time.
  std::function<void()> onQuery;  // runs at each query, before the peer answers
  // Counted only in OverUdp. A TcpOnly peer therefore still counts one query, and a TCP retry adds
  // none.
  int queries = 0;
  // Fills from a running counter, so each nonce differs from the last yet every run repeats the
  // same bytes. It always reports success.
  bool FillRandom(std::span<std::uint8_t> out) override {
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(++counter_);
    return true;
  }
  std::optional<roughtime::Bytes> OverUdp(const roughtime::ServerEntry& s, roughtime::ByteView r,
                                          std::chrono::milliseconds) override {
    ++queries;
    if (onQuery) onQuery();
    RoughtimePeer* peer = peers.at(s.port);
    // Only TcpOnly is refused here, which sends the worker on to OverTcp. Every other mode, Silent
    // included, is left to the peer's own Answer.
    if (peerModes.at(s.port) == PeerMode::TcpOnly) return std::nullopt;
    return peer->Answer(r);
  }
  std::optional<roughtime::Bytes> OverTcp(const roughtime::ServerEntry& s, roughtime::ByteView r,
                                          std::chrono::milliseconds) override {
    // Ignores peerModes and onQuery and is not counted: it asks the peer directly.
    return peers.at(s.port)->Answer(r);
  }
  // Read by OverUdp with at(), so it needs an entry for each port in peers.
  std::map<std::string, PeerMode> peerModes;

 private:
  // Cast to a byte on use, so after 255 bytes the values repeat.
  unsigned counter_ = 0;
};

// The service's line 1: this machine's local time plus `ahead` seconds, to the
// whole second as the peer's MIDP is, taken early in a second so that the
// whole exchange stays within it.
std::string ServiceTimeAhead(int ahead) {
  // Caps the wait at 3 seconds, so a clock that never lands in the window cannot hold the test.
  // After that the time is taken whatever its phase.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count() % 1000;
    // Polls every 5 ms until the millisecond part is 20..300. At 12:00:05.850 it sleeps to about
    // 12:00:06.020, leaving roughly 700 ms before the next second.
    if ((ms >= 20 && ms <= 300) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Fields(AddSeconds(CurrentLocalTime(), ahead)).substr(0, 19) + "\r\n";
}

class RoughtimeWorkerTest : public FetchTest, protected WindowOnFakes {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    // Every test starts from a default-constructed trust, so no verdict from an earlier test is
    // read.
    StoreServiceTimeTrust({});
  }

  // The worker with one peer of this mode (none: not configured).
  void RunWorker(const std::string& answer, std::optional<PeerMode> mode, std::int64_t shift = 0,
                 bool malformedList = false) {
    // A peer is made even for an unconfigured case, so both transport maps always hold port
    // "2002". shift moves the time the peer signs.
    peer_ = std::make_unique<RoughtimePeer>(mode.value_or(PeerMode::Truthful), shift);
    transport_.peers["2002"] = peer_.get();
    transport_.peerModes["2002"] = mode.value_or(PeerMode::Truthful);
    std::vector<roughtime::ServerEntry> servers;
    // Only a configured mode lists the peer. An empty list gives NotConfigured, or NoAnswer when
    // malformedList is set, with no query either way.
    if (mode) servers.push_back({"127.0.0.1", "2002", peer_->PublicKey()});
    AnswerDownloader downloader(answer);
    // Execute runs the worker on this thread, so the boxes, ServerTime and trust are final when
    // RunWorker returns.
    TMyThread(FetchCollaborators{downloader, boxes_, folder_, "http://127.0.0.1/do.asp", &transport_, servers,
                                 malformedList})
        .Execute();
  }

  std::unique_ptr<RoughtimePeer> peer_;
  PeerTransport transport_;
};

TEST_F(RoughtimeWorkerTest, TheWorkerJudgesTheStoredTimeAndWarnsUnlessTrusted) {
  using K = ServiceTimeTrust::Kind;
  struct Case {
    const char* name;
    int serviceAhead;  // of this machine's clock
    std::optional<PeerMode> mode;
    bool malformedList;
    ServiceTimeTrust trust;
    const char* reason;  // nullptr: no box
  };
  // Difference is the service time minus the signed time: 60 s ahead stores +60 and behind stores
  // −60. Both boxes show 60.
  const Case cases[] = {
      {"not configured", 60, std::nullopt, false, {K::NotConfigured, 0}, nullptr},
      {"agreeing", 0, PeerMode::Truthful, false, {K::Trusted, 0}, nullptr},
      {"agreeing over TCP", 0, PeerMode::TcpOnly, false, {K::Trusted, 0}, nullptr},
      {"60 s ahead of the signed time", 60, PeerMode::Truthful, false, {K::Contradicted, 60}, "与签名时间相差 60 秒"},
      {"60 s behind it", -60, PeerMode::Truthful, false, {K::Contradicted, -60}, "与签名时间相差 60 秒"},
      {"no answer", 0, PeerMode::Silent, false, {K::NoAnswer, 0}, "没有收到签名时间服务器的应答"},
      {"a forged answer", 0, PeerMode::WrongResponseKey, false, {K::FailedChecks, 0}, "签名时间服务器的应答未通过校验"},
      {"a malformed list", 0, std::nullopt, true, {K::NoAnswer, 0}, "没有收到签名时间服务器的应答"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called again per case, so each row gets fresh fixture state and a reset trust. The shown
    // boxes and query count are cleared by hand.
    SetUp();
    boxes_.shown.clear();
    transport_.queries = 0;
    // Shift 0 makes the peer sign this machine's clock, so serviceAhead alone sets the difference.
    RunWorker(ServiceTimeAhead(c.serviceAhead), c.mode, 0, c.malformedList);
    EXPECT_EQ(ReadServiceTimeTrust().kind, c.trust.kind);
    EXPECT_EQ(ReadServiceTimeTrust().difference, c.trust.difference);
    // What was judged is kept with the verdict, for the confirm.
    EXPECT_EQ(ReadServiceTimeTrust().judged.has_value(), c.trust.kind != K::NotConfigured);
    // ServerTime is stored whatever the verdict: the check warns, it does not withhold the time.
    EXPECT_NE(ReadServerTime(), NotFetchedTime);
    // One query whenever a peer is listed, even TcpOnly, because the UDP attempt counts. There are
    // none otherwise.
    EXPECT_EQ(transport_.queries, c.mode ? 1 : 0) << "a malformed list asks nobody";
    if (c.reason) {
      // Every warning has the same prefix and tail around the case's reason, and uses MB_Warning.
      const ShownBox box{std::string("服务器时间未能确认：") + c.reason + "。自动较准不会使用它，您可以改用手动设置。",
                         "提示", MB_Warning};
      EXPECT_EQ(boxes_.shown, std::vector<ShownBox>{box});
    } else {
      EXPECT_TRUE(boxes_.shown.empty());
    }
  }
}

TEST_F(RoughtimeWorkerTest, TheTimeIsStoredBeforeTheQueryAndTheNoticeComesAfterTheVerdict) {
  TDateTime storedAtQuery = NotFetchedTime;
  ServiceTimeTrust trustAtQuery;
  transport_.onQuery = [&] {
    storedAtQuery = ReadServerTime();
    trustAtQuery = ReadServiceTimeTrust();
  };
  RunWorker("2012-05-08 12:12:25\r\n3\r\nNotice\r\n", PeerMode::Truthful);
  EXPECT_EQ(Fields(storedAtQuery), "2012-05-08 12:12:28.000") << "line 1 and line 2 stored before the query";
  EXPECT_EQ(trustAtQuery.kind, ServiceTimeTrust::Kind::Pending);
  // The 2012 time is far from the signed now, so the verdict's warning comes first. The line-3
  // notice follows as an information box.
  ASSERT_EQ(boxes_.shown.size(), 2u);
  EXPECT_NE(boxes_.shown[0].text.find("服务器时间未能确认：与签名时间相差"), std::string::npos);
  EXPECT_EQ(boxes_.shown[1], (ShownBox{"Notice", "提示", MB_Information}));
}

TEST_F(RoughtimeWorkerTest, ABadOffsetStillHasItsStoredTimeJudged) {
  RunWorker("2012-05-08 12:12:25\r\nx\r\n", PeerMode::Truthful);
  EXPECT_EQ(ReadServiceTimeTrust().kind, ServiceTimeTrust::Kind::Contradicted) << "never left pending";
}

TEST_F(RoughtimeWorkerTest, ConfirmInAutomaticModeFollowsTheVerdict) {
  using K = ServiceTimeTrust::Kind;
  struct Case {
    const char* name;
    ServiceTimeTrust trust;
    bool byHand;
    const char* box;
    bool set;
  };
  // Automatic mode sets only for NotConfigured and Trusted. Pending and each failed verdict show a
  // box and leave the clock alone. By hand, the verdict is ignored.
  const Case cases[] = {
      {"not configured", {K::NotConfigured, 0}, false, Success, true},
      {"trusted", {K::Trusted, 0}, false, Success, true},
      {"pending", {K::Pending, 0}, false, "服务器时间正在核对中，请稍候再试。", false},
      {"contradicted", {K::Contradicted, 60}, false, "服务器时间未能确认：与签名时间相差 60 秒。系统时间没有更改。", false},
      {"contradicted, behind", {K::Contradicted, -61}, false, "服务器时间未能确认：与签名时间相差 61 秒。系统时间没有更改。",
       false},
      {"no answer", {K::NoAnswer, 0}, false, "服务器时间未能确认：没有收到签名时间服务器的应答。系统时间没有更改。", false},
      {"failed checks", {K::FailedChecks, 0}, false, "服务器时间未能确认：签名时间服务器的应答未通过校验。系统时间没有更改。",
       false},
      {"by hand, contradicted", {K::Contradicted, 60}, true, Success, true},
      {"by hand, pending", {K::Pending, 0}, true, Success, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.boxes.clear();
    osClock.sets.clear();
    OpenWindow(folder_);
    form->FormCreate();
    autoMode.checked = !c.byHand;
    handMode.checked = c.byHand;
    // Stored after FormCreate, because FormCreate resets the trust, as the next test shows.
    StoreServerTime(At(2012, 5, 8, 12, 12, 25));
    StoreServiceTimeTrust(c.trust);
    form->BtnOkClick();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, c.box);
    EXPECT_EQ(host.boxes[0].flags, c.set ? MB_Information : MB_Warning);
    EXPECT_EQ(osClock.sets.size(), c.set ? 1u : 0u);
  }
}

// FormCreate resets the trust to NotConfigured whatever was stored before.
TEST_F(RoughtimeWorkerTest, ACreatedWindowStartsUnconfigured) {
  StoreServiceTimeTrust({ServiceTimeTrust::Kind::Contradicted, 5});
  OpenWindow(folder_);
  form->FormCreate();
  EXPECT_EQ(ReadServiceTimeTrust().kind, ServiceTimeTrust::Kind::NotConfigured);
}

TEST_F(RoughtimeWorkerTest, FromTheWorkerToTheConfirm) {
  struct Case {
    const char* name;
    int serviceAhead;
    int slipped;  // seconds that passed after the check that the service time did not tick (or, < 0, ticked ahead)
    const char* box;  // nullptr: the success box, and the set
  };
  const Case cases[] = {
      {"60 s off", 60, 0, "服务器时间未能确认：与签名时间相差 60 秒。系统时间没有更改。"},
      {"agreeing", 0, 0, nullptr},
      {"agreeing, within the tick's phase", 0, 1, nullptr},
      {"agreeing, then slipped 5 s", 0, 5, "服务器时间未能确认：它已偏离核对时的时间，请重启软件再试。系统时间没有更改。"},
      {"agreeing, then slipped 5 s back", 0, -5,
       "服务器时间未能确认：它已偏离核对时的时间，请重启软件再试。系统时间没有更改。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.boxes.clear();
    osClock.sets.clear();
    boxes_.shown.clear();
    OpenWindow(folder_);
    // FormCreate comes before RunWorker so it does not erase the worker's verdict.
    form->FormCreate();
    autoMode.checked = true;
    RunWorker(ServiceTimeAhead(c.serviceAhead), PeerMode::Truthful);
    EXPECT_EQ(boxes_.shown.size(), c.serviceAhead == 0 ? 0u : 1u);
    // The host's clock is taken from now, so the confirm compares against the same local time the
    // check saw.
    host.now = CurrentLocalTime();
    // Moves the host's steady clock ahead as though seconds passed while ServerTime did not tick.
    // A 1 s slip is tolerated and a 5 s slip refused.
    if (c.slipped > 0) host.steadyNow = std::chrono::steady_clock::now() + std::chrono::seconds(c.slipped);
    // With −5 the stored time is moved 5 s ahead, so it has ticked ahead of the check.
    if (c.slipped < 0) StoreServerTime(AddSeconds(ReadServerTime(), -c.slipped));
    form->BtnOkClick();
    // Cleared so the next case reads the real steady clock.
    host.steadyNow.reset();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, c.box ? std::string(c.box) : std::string(Success));
    EXPECT_EQ(osClock.sets.size(), c.box ? 0u : 1u);
  }
}

}  // namespace
