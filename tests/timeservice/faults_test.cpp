// Faults and bad input, each row with what the user is shown and what happens
// to the clock: the worker's body (real libcurl downloader against loopback
// peers, or a downloader that writes a given answer), then an automatic confirm
// on the in-memory window with a recording OS clock.
//
// Every failing answer starts with a line 1 that would read, so that reading a
// cut-off or failed download would show up as a stored time.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <sys/mount.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "timeservice/downloader_curl.h"
#include "tests/support/fault_catalogue.h"
#include "tests/timeservice/window_fixture.h"
#include "loopback.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using FaultTest = WorkerAndWindowTest;

// ---------------------------------------------------------------------------
// Network and HTTP faults: the real libcurl downloader, with short timeouts, and
// the worker, against peers on loopback.

// Accepts connections one after another; to each sends `head` at once, then
// `body` one byte every `pace`, until this goes.
class DripServer {
 public:
  DripServer(std::string head, std::string body, std::chrono::milliseconds pace)
      : head_(std::move(head)), body_(std::move(body)), pace_(pace),
        acceptor_([this](int c, const std::atomic<bool>& stopping) { return Drip(c, stopping); }) {}
  int port() const { return acceptor_.port(); }

 private:
  bool Drip(int c, const std::atomic<bool>& stopping) const {
    char buffer[4096];
    (void)::recv(c, buffer, sizeof buffer, 0);
    bool ok = ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head_.size());
    for (std::size_t i = 0; ok && i < body_.size() && !stopping; ++i) {
      for (auto waited = 0ms; waited < pace_ && !stopping; waited += 10ms) std::this_thread::sleep_for(10ms);
      ok = ::send(c, body_.data() + i, 1, MSG_NOSIGNAL) == 1;
    }
    return false;
  }
  const std::string head_, body_;
  const std::chrono::milliseconds pace_;
  LoopbackAcceptor acceptor_;  // last: its thread ends before the members it reads go
};

// The catalogue's peer on loopback: started by the row; its URL.
struct Peer {
  std::unique_ptr<RawServer> raw;
  std::unique_ptr<DripServer> drip;
  int refusing = -1;  // bound, not listening
  std::string url;
  ~Peer() {
    if (refusing >= 0) ::close(refusing);
  }
};

std::string UrlOf(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/do.asp"; }

std::unique_ptr<Peer> StartPeer(const PeerScript& script) {
  auto p = std::make_unique<Peer>();
  int port = 0;
  if (script.refused) {
    p->refusing = BoundLoopbackPort(port);
  } else if (!script.dripBody.empty()) {
    p->drip = std::make_unique<DripServer>(script.response, script.dripBody, script.dripPace);
    port = p->drip->port();
  } else {
    p->raw = std::make_unique<RawServer>(script.silent ? std::string() : script.response);
    port = p->raw->port();
  }
  p->url = UrlOf(port);
  return p;
}

// libcurl's code for each way a download ends.
int CurlResult(const ServerFault& fault) {
  switch (fault.end) {
    case DownloadEnd::Body: return 0;
    case DownloadEnd::HttpStatus: return DownloadHttpStatusBase + fault.status;
    case DownloadEnd::NotConnected: return CURLE_COULDNT_CONNECT;
    case DownloadEnd::TimedOut: return CURLE_OPERATION_TIMEDOUT;
    case DownloadEnd::TooManyRedirects: return CURLE_TOO_MANY_REDIRECTS;
    case DownloadEnd::UrlRefused: return CURLE_UNSUPPORTED_PROTOCOL;
    case DownloadEnd::NoHttp: return CURLE_UNSUPPORTED_PROTOCOL;  // HTTP/0.9 is not allowed
    case DownloadEnd::BodyCutOff: return CURLE_PARTIAL_FILE;
    case DownloadEnd::BodyTooLarge: return DownloadBodyTooLarge;
  }
  return -1;
}

// The program's 30 s, shortened.
CurlDownloadOptions ShortDeadlines() {
  CurlDownloadOptions options;
  options.connectTimeout = 1s;
  options.transferTimeout = 1500ms;
  return options;
}

class ServerFaultTest : public FaultTest, public ::testing::WithParamInterface<ServerFault> {};

using CurlResultTest = ServerFaultTest;

// The downloader alone: its result, and the file after a success. A failed
// download's file stays where it is (the worker's next run removes it).
TEST_P(CurlResultTest, OfEachPeer) {
  const ServerFault& c = GetParam();
  auto peer = StartPeer(c.peer);
  CurlDownloader downloader(ShortDeadlines());
  EXPECT_EQ(DownloadInto(downloader, peer->url, TempFile()), CurlResult(c));
  if (c.end == DownloadEnd::Body) {
    EXPECT_EQ(ReadFile(TempFile()), c.body);
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CurlResultTest, ::testing::ValuesIn(ServerFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

using CurlWorkerTest = ServerFaultTest;

TEST_P(CurlWorkerTest, UserSeesAndClock) {
  const ServerFault& c = GetParam();
  auto peer = StartPeer(c.peer);
  CurlDownloader downloader(ShortDeadlines());
  const auto start = std::chrono::steady_clock::now();
  Execute(downloader, peer->url);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s) << "the worker ends in bounded time";
  if (c.stalls) {
    EXPECT_GE(took, ShortDeadlines().transferTimeout - 100ms);
  }
  ExpectSeen(c.seen);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CurlWorkerTest, ::testing::ValuesIn(ServerFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The answer's content: a downloader that writes the bytes and succeeds.

struct AnswerCase {
  const char* name;
  std::string answer;
  Seen seen;
};

const std::string GbkNotice = "\xB7\xFE\xCE\xF1\xC6\xF7\xCE\xAC\xBB\xA4\xCD\xA8\xD6\xAA";  // 服务器维护通知
const std::string Utf8Notice = "服务器维护通知";

const AnswerCase AnswerCases[] = {
    {"EmptyAnswer", "", {{UnreadableWarning}}},
    {"ByteOrderMark", "\xEF\xBB\xBF" "2012-05-08 12:12:25\r\n3\r\nNotice\r\n", {{UnreadableWarning}}},
    {"BinaryGarbage", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\xFF\xFE", 18), {{UnreadableWarning}}},
    // Anything after a valid time is ignored, a 0x00 too.
    {"NulAfterTheTimeInLine1", std::string("2012-05-08 12:12:25\0junk\r\n3\r\nNotice\r\n", 37),
     {{Notice("Notice")}, "2012-05-08 12:12:28.000", "2012-05-08 12:12:29.000"}},
    {"NulInsideTheDateOfLine1", std::string("2012-05\0-08 12:12:25\r\n3\r\nNotice\r\n", 34), {{UnreadableWarning}}},
    {"HugeLine1", std::string(MiB, '9') + "\r\n3\r\nNotice\r\n", {{UnreadableWarning}}},
    // The calendar's first and last second read; past them nothing is stored.
    // Before day 0 (1899-12-30) the time of day counts backwards from the day's
    // start, while AddSeconds adds linearly: one second on from 0001-01-01
    // 00:00:00 lands on the next day's last second.
    {"FirstDayOfTheCalendar", "0001-01-01 00:00:00\r\n", {{}, "0001-01-01 00:00:00.000", "0001-01-02 23:59:59.000"}},
    // One second past the calendar's end is handed over as it is: the service
    // said so, and the OS clock decides.
    {"LastSecondOfTheCalendar", "9999-12-31 23:59:59\r\n",
     {{}, "9999-12-31 23:59:59.000", "10000-01-01 00:00:00.000"}},
    {"YearZero", "0000-12-31 23:59:59\r\n3\r\nNotice\r\n", {{UnreadableWarning}}},
    {"YearTenThousand", "10000-01-01 00:00:00\r\n3\r\nNotice\r\n", {{UnreadableWarning}}},
    {"Hour24", "9999-12-31 24:00:00\r\n3\r\nNotice\r\n", {{UnreadableWarning}}},
    {"Month13", "9999-13-01 00:00:00\r\n3\r\nNotice\r\n", {{UnreadableWarning}}},
    {"February30", "2012-02-30 00:00:00\r\n", {{UnreadableWarning}}},
    {"LeapDay", "2012-02-29 23:59:59\r\n1\r\n", {{}, "2012-03-01 00:00:00.000", "2012-03-01 00:00:01.000"}},
    // Line 2 at and beyond the 32-bit edges; beyond, line 1's time stays unadjusted
    // and the notice after it is not read.
    {"Line2Largest", "2012-05-08 12:12:25\r\n2147483647\r\n", {{}, "2080-05-26 15:26:32.000", "2080-05-26 15:26:33.000"}},
    {"Line2Smallest", "2012-05-08 12:12:25\r\n-2147483648\r\n",
     {{}, "1944-04-20 08:58:17.000", "1944-04-20 08:58:18.000"}},
    {"Line2HexAllOnes", "2012-05-08 12:12:25\r\n$FFFFFFFF\r\n", {{}, "2012-05-08 12:12:24.000", "2012-05-08 12:12:25.000"}},
    {"Line2Over32Bits", "2012-05-08 12:12:25\r\n2147483648\r\nNotice\r\n",
     {{}, "2012-05-08 12:12:25.000", "2012-05-08 12:12:26.000"}},
    {"Line2Under32Bits", "2012-05-08 12:12:25\r\n-2147483649\r\nNotice\r\n",
     {{}, "2012-05-08 12:12:25.000", "2012-05-08 12:12:26.000"}},
    {"Line2HexOver32Bits", "2012-05-08 12:12:25\r\n$100000000\r\nNotice\r\n",
     {{}, "2012-05-08 12:12:25.000", "2012-05-08 12:12:26.000"}},
    {"Line2PastTheCalendar", "9999-12-31 23:59:59\r\n1\r\n", {{}, "10000-01-01 00:00:00.000", "10000-01-01 00:00:01.000"}},
    // Lone CRs are dropped and end no line: the three lines run into one.
    {"LoneCrLineEnds", "2012-05-08 12:12:25\r3\rNotice\r", {{UnreadableWarning}}},
    {"LoneCrAtTheEndOfLine1", "2012-05-08 12:12:25\r", {{}, "2012-05-08 12:12:25.000", "2012-05-08 12:12:26.000"}},
    {"LoneCrInsideLine2", "2012-05-08 12:12:25\n3\r4\nNotice\n", {{Notice("Notice")}, "2012-05-08 12:12:59.000", "2012-05-08 12:13:00.000"}},
    // 0x1A ends the answer wherever it stands.
    {"EofInLine1", "2012-05-08 12:12\x1A:25\r\n3\r\nNotice\r\n", {{}, "2012-05-08 12:12:00.000", "2012-05-08 12:12:01.000"}},
    {"EofInLine2", "2012-05-08 12:12:25\r\n3\x1A" "0\r\nNotice\r\n", {{}, "2012-05-08 12:12:28.000", "2012-05-08 12:12:29.000"}},
    {"EofInLine3", "2012-05-08 12:12:25\r\n3\r\nNot\x1Aice\r\n", {{Notice("Not")}, "2012-05-08 12:12:28.000", "2012-05-08 12:12:29.000"}},
    {"EofFirst", "\x1A" "2012-05-08 12:12:25\r\n", {{UnreadableWarning}}},
    // The notice, whichever encoding the service wrote it in, is shown as UTF-8.
    {"NoticeInGbk", "2012-05-08 12:12:25\r\n0\r\n" + GbkNotice + "\r\n",
     {{Notice("服务器维护通知")}, "2012-05-08 12:12:25.000", "2012-05-08 12:12:26.000"}},
    {"NoticeInUtf8", "2012-05-08 12:12:25\r\n0\r\n" + Utf8Notice + "\r\n",
     {{Notice("服务器维护通知")}, "2012-05-08 12:12:25.000", "2012-05-08 12:12:26.000"}},
    // Not a time at all: what a web server, a proxy or a captive portal sends instead.
    {"HtmlPage", "<!DOCTYPE html>\r\n<html><body>502 Bad Gateway</body></html>\r\n", {{UnreadableWarning}}},
    {"SlashesInLine1", "2012/05/08 12:12:25\r\n3\r\nNotice\r\n", {{UnreadableWarning}}},
    {"OnlyALineEnd", "\r\n", {{UnreadableWarning}}},
    // The service's "not fetched" time itself leaves nothing to show either.
    {"TheNotFetchedTime", "1998-01-01 00:00:01\r\n", {{UnreadableWarning}}},
    {"NoticeInNeither", "2012-05-08 12:12:25\r\n0\r\nA\xFF\r\n",
     {{Notice("A\xEF\xBF\xBD")}, "2012-05-08 12:12:25.000", "2012-05-08 12:12:26.000"}},
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerFaultTest : public FaultTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerFaultTest, UserSeesAndClock) {
  const AnswerCase& c = GetParam();
  AnswerDownloader downloader(c.answer);
  Execute(downloader);
  EXPECT_FALSE(fs::exists(TempFile())) << "read answers are deleted";
  ExpectSeen(c.seen);
}

INSTANTIATE_TEST_SUITE_P(Faults, AnswerFaultTest, ::testing::ValuesIn(AnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// File-system faults: what stands at temp.txt, and a current folder where
// nothing can be written. The real downloader against a loopback peer that
// always answers, so that any failure here is the file system's.

class FileSystemFaultTest;

struct FileSystemCase {
  const char* name;
  // Prepares the scene under base; returns the folder the worker works in.
  std::function<fs::path(const fs::path& base, FileSystemFaultTest& test)> plant;
  // What must still stand afterwards.
  std::function<void(const fs::path& base)> check;
  Seen seen;
  std::string body = GoodAnswer;
};

class FileSystemFaultTest : public FaultTest, public ::testing::WithParamInterface<FileSystemCase> {
 public:
  // A tmpfs of its own at folder, read-only when asked (after `fill` ran on it
  // while it was still writable). Being root is no help against a read-only
  // mount, unlike against a folder's mode bits. Skips when mounting is not
  // allowed here (a container without CAP_SYS_ADMIN).
  bool MountTmpfs(const fs::path& folder, const char* options, bool readOnly,
                  const std::function<void(const fs::path&)>& fill = {}) {
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) return false;
    mounts_.push_back(folder);
    if (fill) fill(folder);
    if (readOnly && ::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                            options) != 0) {
      return false;
    }
    return true;
  }

 protected:
  void TearDown() override {
    for (const fs::path& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    FaultTest::TearDown();
  }
  std::vector<fs::path> mounts_;
};

void PrintTo(const FileSystemCase& c, std::ostream* os) { *os << c.name; }

const std::string Outside = "outside: keep me\n";

const FileSystemCase FileSystemCases[] = {
    {"TempIsAnEmptyDirectory",
     [](const fs::path& base, auto&) {
       fs::create_directory(base / TempFileName);
       return base;
     },
     [](const fs::path& base) { EXPECT_TRUE(fs::is_directory(base / TempFileName)) << "a folder is not ours to delete"; },
     {{DownloadWarning}}},
    {"TempIsADirectoryWithAFile",
     [](const fs::path& base, auto&) {
       fs::create_directory(base / TempFileName);
       WriteFile(base / TempFileName / "keep.txt", Outside);
       return base;
     },
     [](const fs::path& base) { EXPECT_EQ(ReadFile(base / TempFileName / "keep.txt"), Outside); },
     {{DownloadWarning}}},
    // A link is removed as the stale file it stands for; what it points at stays.
    {"TempIsALinkToAFileOutside",
     [](const fs::path& base, auto&) {
       fs::create_directory(base / "elsewhere");
       WriteFile(base / "elsewhere" / "precious.txt", Outside);
       fs::create_symlink(base / "elsewhere" / "precious.txt", base / TempFileName);
       return base;
     },
     [](const fs::path& base) {
       EXPECT_EQ(ReadFile(base / "elsewhere" / "precious.txt"), Outside);
       EXPECT_FALSE(fs::exists(fs::symlink_status(base / TempFileName)));
     },
     {{Notice("Notice")}, "2012-05-08 12:12:28.000", "2012-05-08 12:12:29.000"}},
    {"TempIsADanglingLink",
     [](const fs::path& base, auto&) {
       fs::create_symlink(base / "nowhere.txt", base / TempFileName);
       return base;
     },
     [](const fs::path& base) { EXPECT_FALSE(fs::exists(fs::symlink_status(base / "nowhere.txt"))); },
     {{Notice("Notice")}, "2012-05-08 12:12:28.000", "2012-05-08 12:12:29.000"}},
    {"TempIsALinkToAFolderOutside",
     [](const fs::path& base, auto&) {
       fs::create_directory(base / "elsewhere");
       WriteFile(base / "elsewhere" / "precious.txt", Outside);
       fs::create_directory_symlink(base / "elsewhere", base / TempFileName);
       return base;
     },
     [](const fs::path& base) { EXPECT_EQ(ReadFile(base / "elsewhere" / "precious.txt"), Outside); },
     {{Notice("Notice")}, "2012-05-08 12:12:28.000", "2012-05-08 12:12:29.000"}},
    // A working folder that is itself a link is not used: nothing in it or in
    // what it points at is read, made or deleted.
    {"FolderIsALink",
     [](const fs::path& base, auto&) {
       fs::create_directory(base / "elsewhere");
       WriteFile(base / "elsewhere" / TempFileName, "2001-01-01 01:01:01\r\n");
       fs::create_directory_symlink(base / "elsewhere", base / "link");
       return base / "link";
     },
     [](const fs::path& base) {
       EXPECT_EQ(ReadFile(base / "elsewhere" / TempFileName), "2001-01-01 01:01:01\r\n");
       EXPECT_EQ(std::distance(fs::directory_iterator(base / "elsewhere"), fs::directory_iterator()), 1);
     },
     {{DownloadWarning}}},
    // Current folders where nothing can be written. As root, mode bits do not
    // stop a write; a path through a regular file and a read-only mount do.
    {"FolderIsARegularFile",
     [](const fs::path& base, auto&) {
       WriteFile(base / "plain", Outside);
       return base / "plain";
     },
     [](const fs::path& base) { EXPECT_EQ(ReadFile(base / "plain"), Outside); },
     {{DownloadWarning}}},
    {"FolderIsMissing", [](const fs::path& base, auto&) { return base / "gone"; },
     [](const fs::path& base) { EXPECT_FALSE(fs::exists(base / "gone")); }, {{DownloadWarning}}},
    {"FolderIsReadOnly",
     [](const fs::path& base, auto& test) {
       if (!test.MountTmpfs(base / "ro", "size=64k", true)) return fs::path();
       return base / "ro";
     },
     [](const fs::path& base) { EXPECT_TRUE(fs::is_empty(base / "ro")); }, {{DownloadWarning}}},
    // A stale answer in a read-only folder cannot be deleted: it must not be read.
    {"FolderIsReadOnlyWithAStaleAnswer",
     [](const fs::path& base, auto& test) {
       if (!test.MountTmpfs(base / "ro", "size=64k", true,
                            [](const fs::path& f) { WriteFile(f / TempFileName, "2001-01-01 01:01:01\r\n"); })) {
         return fs::path();
       }
       return base / "ro";
     },
     [](const fs::path& base) { EXPECT_EQ(ReadFile(base / "ro" / TempFileName), "2001-01-01 01:01:01\r\n"); },
     {{DownloadWarning}}},
    // The disk fills up half-way: the part written is not read.
    {"DiskFull",
     [](const fs::path& base, auto& test) {
       if (!test.MountTmpfs(base / "full", "size=8k", false)) return fs::path();
       return base / "full";
     },
     [](const fs::path&) {}, {{DownloadWarning}}, GoodAnswer + std::string(256 * 1024, 'x')},
};

TEST_P(FileSystemFaultTest, UserSeesAndClock) {
  const FileSystemCase& c = GetParam();
  RawServer peer(Reply("200 OK", c.body));
  const fs::path folder = c.plant(folder_, *this);
  if (folder.empty()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  CurlDownloadOptions options;
  options.transferTimeout = 3s;
  CurlDownloader downloader(options);
  TMyThread(FetchCollaborators{downloader, boxes_, folder, UrlOf(peer.port())}).Execute();
  c.check(folder_);
  ExpectSeen(c.seen);
}

INSTANTIATE_TEST_SUITE_P(Faults, FileSystemFaultTest, ::testing::ValuesIn(FileSystemCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Someone who can write the working folder acts between the download and the
// reading of its file. The worker reads and deletes through the handles it
// holds: it shows and stores only what the service sent, and what was put at
// the name, or at the folder's name, is neither read nor deleted. The real
// downloader runs, then the hook (ThenActs), on the worker's thread.

const std::string ForgedAnswer = "2001-01-01 01:01:01\r\n-5\r\nForged\r\n";

struct SwapCase {
  const char* name;
  // Runs between the write and the read; `work` is the folder the worker holds.
  std::function<void(const fs::path& base, const fs::path& work)> act;
  std::function<void(const fs::path& base, const fs::path& work)> check;
};

const SwapCase SwapCases[] = {
    {"AnotherFileRenamedOverTheName",
     [](const fs::path& base, const fs::path& work) {
       WriteFile(base / "forged.txt", ForgedAnswer);
       fs::rename(base / "forged.txt", work / TempFileName);
     },
     [](const fs::path&, const fs::path& work) {
       EXPECT_EQ(ReadFile(work / TempFileName), ForgedAnswer) << "not ours: left where it was put";
     }},
    {"TheNameReplacedByALinkToAFileOutside",
     [](const fs::path& base, const fs::path& work) {
       fs::create_directory(base / "elsewhere");
       WriteFile(base / "elsewhere" / "precious.txt", ForgedAnswer);
       fs::remove(work / TempFileName);
       fs::create_symlink(base / "elsewhere" / "precious.txt", work / TempFileName);
     },
     [](const fs::path& base, const fs::path& work) {
       EXPECT_EQ(ReadFile(base / "elsewhere" / "precious.txt"), ForgedAnswer);
       EXPECT_TRUE(fs::is_symlink(work / TempFileName));
     }},
    // The folder moved away and a link to another folder, with a temp.txt of
    // its own, put at its name: the held folder is the moved one.
    {"TheFolderSwappedForALink",
     [](const fs::path& base, const fs::path& work) {
       fs::create_directory(base / "other");
       WriteFile(base / "other" / TempFileName, ForgedAnswer);
       fs::rename(work, base / "moved");
       fs::create_directory_symlink(base / "other", work);
     },
     [](const fs::path& base, const fs::path&) {
       EXPECT_EQ(ReadFile(base / "other" / TempFileName), ForgedAnswer);
       EXPECT_FALSE(fs::exists(fs::symlink_status(base / "moved" / TempFileName))) << "ours, deleted where it is";
     }},
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwapFaultTest : public FaultTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwapFaultTest, UserSeesOnlyWhatTheServiceSent) {
  const SwapCase& c = GetParam();
  RawServer peer(Reply("200 OK", GoodAnswer));
  const fs::path work = folder_ / "work";
  fs::create_directory(work);
  CurlDownloader curl;
  bool acted = false;
  ThenActs downloader(curl, [&] {
    c.act(folder_, work);
    acted = true;
  });
  TMyThread(FetchCollaborators{downloader, boxes_, work, UrlOf(peer.port())}).Execute();
  ASSERT_TRUE(acted);
  c.check(folder_, work);
  ExpectSeen({{Notice("Notice")}, "2012-05-08 12:12:28.000", "2012-05-08 12:12:29.000"});
}

INSTANTIATE_TEST_SUITE_P(Faults, SwapFaultTest, ::testing::ValuesIn(SwapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The desktop's settings change while the worker reads: line 1 is read with the
// service's own format whatever the desktop's is, and no reader sees half a set.

TEST_F(FaultTest, SettingsChangingWhileTheWorkerReads) {
  std::vector<DateTimeSettings> sets;
  for (auto [dateSep, shortDate, timeSep, decimal] :
       {std::array<const char*, 4>{"/", "yyyy/M/d", ":", "."}, {".", "dd.MM.yyyy", ".", ","},
        {"-", "M-d-yy", "-", "-"}, {"", "", "", ""}, {"年", "yyyy年M月d日", "时", "点"}}) {
    DateTimeSettings s = DefaultDateTimeSettings();
    s.dateSeparator = dateSep;
    s.shortDateFormat = shortDate;
    s.timeSeparator = timeSep;
    s.decimalSeparator = decimal;
    s.amWord = sets.size() % 2 ? "上午" : "AM";
    s.pmWord = sets.size() % 2 ? "下午" : "PM";
    sets.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> changes{0};
  std::thread desktop([&] {
    for (std::size_t i = 0; !stop; ++i) {
      ReplaceDateTimeSettings(sets[i % sets.size()]);
      ++changes;
    }
  });
  AnswerDownloader downloader("2012-05-08 12:12:25.5\r\n3\r\n");
  // On a loaded machine the desktop thread may not run at all during a few
  // hundred quick reads: go on reading until it has changed the settings
  // meanwhile (or a generous time has passed).
  const long changesBefore = changes.load();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int wrong = 0;
  for (int run = 0; (run < 300 || (changes.load() < changesBefore + 10 && std::chrono::steady_clock::now() < giveUp)) &&
                    wrong < 5;
       ++run) {
    StoreServerTime(NotFetchedTime);
    Execute(downloader);
    const std::string got = Fields(ReadServerTime());
    if (got != "2012-05-08 12:12:28.005") {
      ++wrong;
      ADD_FAILURE() << "run " << run << ": " << got;
    }
    // The window's tick reads the settings on the main thread meanwhile; the
    // display pattern uses no separator from them.
    form->TimerTimer();
    EXPECT_EQ(localLabel.text, "2012 年 05 月 08 日  12 时 00 分 00 秒");
  }
  stop = true;
  desktop.join();
  EXPECT_GE(changes.load(), changesBefore + 10);
  EXPECT_TRUE(boxes_.shown.empty());
}

}  // namespace
