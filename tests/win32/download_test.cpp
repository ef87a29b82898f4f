// The urlmon downloader under real Wine: against hostile peers on loopback (a
// server in this process, on Winsock), with things planted at temp.txt while the
// request is in flight, and against the real timesync-server. Each fault is seen
// as the user meets it: the worker's boxes, the service clock, and what "确定"
// in automatic mode then hands the (recording) OS clock.
#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "timeservice/downloader_windows.h"
#include "tests/support/fault_catalogue.h"
#include "tests/win32/loopback.h"
#include "tests/timeservice/window_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// ---- a hostile server on loopback ----------------------------------------

bool SendAll(SOCKET s, const char* data, std::size_t size) {
  while (size > 0) {
    const int n = ::send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 16)), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string RequestHead(SOCKET s) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// What the server does with one request.
struct Behaviour {
  std::string response;             // sent whole, then the connection is closed
  std::string dripBody;             // after `response`, one byte every dripPace
  std::chrono::milliseconds dripPace{0};
  bool silent = false;              // accepted, read, never answered, held open
  std::function<void()> beforeAnswer;  // runs once the request is in
};

// Listens on a free loopback port; answers one connection after another by the
// behaviour `route` picks for the request's head (its first line and headers).
class HostileServer {
 public:
  using Route = std::function<Behaviour(const std::string& head)>;

  explicit HostileServer(Route route, int backlog = 8) : route_(std::move(route)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = LoopbackAddress(0);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, backlog);
    port_ = PortOf(listener_);
    if (backlog > 0) thread_ = std::thread([this] { Serve(); });
  }
  explicit HostileServer(Behaviour always) : HostileServer([always](const std::string&) { return always; }) {}
  ~HostileServer() {
    stop_ = true;
    ::closesocket(listener_);
    if (thread_.joinable()) thread_.join();
    for (SOCKET s : held_) ::closesocket(s);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int port() const { return port_; }
  std::string Url(const char* path = "/do.asp") const { return LoopbackUrl(port_, path); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      const std::string head = RequestHead(c);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
      }
      const Behaviour b = route_(head);
      if (b.beforeAnswer) b.beforeAnswer();
      if (b.silent) {
        held_.push_back(c);
        continue;
      }
      bool ok = SendAll(c, b.response.data(), b.response.size());
      for (std::size_t i = 0; ok && i < b.dripBody.size() && !stop_; ++i) {
        for (auto waited = 0ms; waited < b.dripPace && !stop_; waited += 10ms) std::this_thread::sleep_for(10ms);
        ok = SendAll(c, b.dripBody.data() + i, 1);
      }
      ::shutdown(c, SD_SEND);
      ::closesocket(c);
    }
  }

  Route route_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<SOCKET> held_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

Behaviour Answer(std::string response) {
  Behaviour b;
  b.response = std::move(response);
  return b;
}

Behaviour Silent() {
  Behaviour b;
  b.silent = true;
  return b;
}

Behaviour Drip(std::chrono::milliseconds pace) {
  Behaviour b;
  b.response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(GoodAnswer.size()) + "\r\n\r\n";
  b.dripBody = GoodAnswer;
  b.dripPace = pace;
  return b;
}

// ---- planting things at temp.txt -----------------------------------------

// The host path of a Windows path (Wine), empty elsewhere.
std::string UnixPath(const fs::path& path) {
  using Convert = char*(CDECL*)(LPCWSTR);
  auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return {};
  char* unix = convert(path.c_str());
  if (!unix) return {};
  std::string result = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return result;
}

bool NameTaken(const fs::path& path) {
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(path.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::FindClose(h);
  return true;
}

// Runs a shell command on the host, where Wine starts a Unix program as it is;
// $0, $1 ... are `arguments` as host paths. True once the command has written
// the host file `done` (Wine gives no exit status of a Unix program).
bool RunOnHost(const std::string& command, const std::vector<fs::path>& arguments, const fs::path& done) {
  std::error_code ec;
  fs::remove(done, ec);
  // One argument for sh -c: the script's own quotes escaped as the command
  // line's rules want them.
  std::string script = command + " && : >\"$" + std::to_string(arguments.size()) + "\"";
  std::string quoted;
  for (char ch : script) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
  std::wstring line = L"Z:\\bin\\sh -c \"" + fs::path(quoted).wstring() + L"\"";
  for (const fs::path& argument : arguments) {
    const std::string unix = UnixPath(argument);
    if (unix.empty()) return false;
    line += L" \"" + fs::path(unix).wstring() + L"\"";
  }
  const std::string doneUnix = UnixPath(done);
  if (doneUnix.empty()) return false;
  line += L" \"" + fs::path(doneUnix).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  for (int i = 0; i < 400 && !fs::exists(done, ec); ++i) std::this_thread::sleep_for(25ms);
  return fs::exists(done, ec);
}

// A host symbolic link at `link` pointing at `target`. Wine shows a host link
// as the thing it points at (a dangling one not at all) and cannot make one
// itself (its CreateSymbolicLinkW does nothing).
bool MakeHostLink(const fs::path& target, const fs::path& link) {
  return RunOnHost("ln -sfn \"$0\" \"$1\"", {target, link}, link.parent_path() / "planted");
}

bool RemoveOnHost(const fs::path& path) {
  return RunOnHost("rm -rf \"$0\"", {path}, path.parent_path() / "removed");
}

// ---- the fixture -----------------------------------------------------------

class UrlmonFetch : public WorkerAndWindowTest {
 protected:
  WinsockUser winsock;

  // The program's deadlines, shortened; the limits as shipped.
  static UrlmonDownloadOptions ShortDeadlines() {
    UrlmonDownloadOptions options;
    options.connectTimeout = 2s;
    options.transferTimeout = 3s;
    return options;
  }
};

// ---- the downloader's results ------------------------------------------------

TEST(UrlmonOptions, TheShippedLimits) {
  const UrlmonDownloadOptions shipped;
  EXPECT_EQ(shipped.connectTimeout, 10s);
  EXPECT_EQ(shipped.transferTimeout, 30s);
  EXPECT_EQ(shipped.maxBodyBytes, 1 << 20);
  EXPECT_EQ(shipped.maxRedirects, 5);
}

bool Asks(const std::string& head, const char* path) {
  return head.rfind(std::string("GET ") + path + " ", 0) == 0;
}

// ---- the fault catalogue: the peer and urlmon's codes -----------------------

// A catalogue row's peer on loopback, on Winsock.
struct Peer {
  std::unique_ptr<HostileServer> server;
  std::unique_ptr<RefusingPort> refusing;
  std::string url;
};

std::unique_ptr<Peer> StartPeer(const PeerScript& script) {
  auto p = std::make_unique<Peer>();
  if (script.refused) {
    p->refusing = std::make_unique<RefusingPort>();
    p->url = LoopbackUrl(p->refusing->port(), "/do.asp");
    return p;
  }
  Behaviour b;
  b.response = script.response;
  b.dripBody = script.dripBody;
  b.dripPace = script.dripPace;
  b.silent = script.silent;
  p->server = std::make_unique<HostileServer>(b);
  p->url = p->server->Url();
  return p;
}

// urlmon's code for each way a download ends; nullopt: some failure of its own.
std::optional<int> UrlmonResultOf(const ServerFault& fault) {
  switch (fault.end) {
    case DownloadEnd::Body: return 0;
    case DownloadEnd::HttpStatus: return DownloadHttpStatusBase + fault.status;
    case DownloadEnd::NotConnected: return std::nullopt;  // an INET_E_ code
    case DownloadEnd::TimedOut: return DownloadTimedOut;
    case DownloadEnd::TooManyRedirects: return DownloadTooManyRedirects;
    case DownloadEnd::UrlRefused: return DownloadUrlRefused;
    case DownloadEnd::NoHttp: return DownloadNoHttpStatus;
    case DownloadEnd::BodyCutOff: return DownloadBodyCutOff;
    case DownloadEnd::BodyTooLarge: return DownloadBodyTooLarge;
  }
  return std::nullopt;
}

class UrlmonResult : public UrlmonFetch, public ::testing::WithParamInterface<ServerFault> {};

// The downloader alone: its result; the file after a success, and no file
// after a refused answer.
TEST_P(UrlmonResult, OfEachPeer) {
  const ServerFault& c = GetParam();
  auto peer = StartPeer(c.peer);
  UrlmonDownloader downloader(ShortDeadlines());
  const auto start = Clock::now();
  const int result = DownloadInto(downloader, peer->url, TempFile());
  if (const auto expected = UrlmonResultOf(c)) {
    EXPECT_EQ(result, *expected);
  } else {
    EXPECT_NE(result, 0);
  }
  EXPECT_LT(Clock::now() - start, 20s) << "the download ends in bounded time";
  if (c.end == DownloadEnd::Body) {
    EXPECT_EQ(ReadFile(TempFile()), c.body);
  } else {
    EXPECT_FALSE(NameTaken(TempFile())) << "a refused answer leaves no file";
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, UrlmonResult, ::testing::ValuesIn(ServerFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

class UrlmonWorker : public UrlmonFetch, public ::testing::WithParamInterface<ServerFault> {};

TEST_P(UrlmonWorker, UserSeesAndClock) {
  const ServerFault& c = GetParam();
  auto peer = StartPeer(c.peer);
  UrlmonDownloader downloader(ShortDeadlines());
  const auto start = Clock::now();
  Execute(downloader, peer->url);
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 20s);
  if (c.stalls) {
    EXPECT_GE(took, ShortDeadlines().transferTimeout - 100ms);
  }
  ExpectSeen(c.seen);
}

INSTANTIATE_TEST_SUITE_P(Peers, UrlmonWorker, ::testing::ValuesIn(ServerFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UrlmonFetch, ARedirectWithinHttpIsFollowed) {
  HostileServer server([](const std::string& head) {
    return Asks(head, "/do.asp") ? Answer(Reply("302 Found", "", "Location: /moved.asp\r\n"))
                                 : Answer(Reply("200 OK", GoodAnswer));
  });
  UrlmonDownloader downloader(ShortDeadlines());
  EXPECT_EQ(DownloadInto(downloader, server.Url(), TempFile()), 0);
  EXPECT_EQ(ReadFile(TempFile()), GoodAnswer);
}

TEST_F(UrlmonFetch, OnlyWebAddressesAreFetched) {
  UrlmonDownloader downloader;
  for (const char* url : {"file:///C:/windows/win.ini", "ftp://127.0.0.1/do.asp", "C:\\windows\\win.ini",
                          "res://urlmon.dll/", ""}) {
    EXPECT_EQ(DownloadInto(downloader, url, TempFile()), DownloadUrlRefused) << url;
  }
  EXPECT_FALSE(NameTaken(TempFile()));
}

TEST_F(UrlmonFetch, TheDeadlinesEndTheStalls) {
  // A connection that never completes: the listener's queue is full and takes
  // no more (nothing accepts), so the connect deadline decides.
  HostileServer full([](const std::string&) { return Silent(); }, 0);
  const sockaddr_in address = LoopbackAddress(full.port());
  std::vector<SOCKET> queued;
  for (int i = 0; i < 3; ++i) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    queued.push_back(s);
  }
  // The queue is full once one of them is connected: polled, with a bound a
  // loaded machine meets.
  auto oneConnected = [&] {
    fd_set connected;
    FD_ZERO(&connected);
    for (SOCKET s : queued) FD_SET(s, &connected);
    timeval now{0, 0};
    return ::select(0, nullptr, &connected, nullptr, &now) > 0;
  };
  for (auto waited = 0ms; waited < 10s && !oneConnected(); waited += 10ms) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(oneConnected()) << "none of the connections to the full listener was made";

  HostileServer silent(Silent());
  HostileServer drip(Drip(1s));
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {"a connection never made", full.Url(), 2s},
      {"a request never answered", silent.Url(), 3s},
      {"an answer dripped", drip.Url(), 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UrlmonDownloadOptions options;
    options.connectTimeout = 2s;
    options.transferTimeout = c.deadline == 2s ? 60s : 3s;  // only the connect deadline can end the first
    UrlmonDownloader downloader(options);
    const auto start = Clock::now();
    EXPECT_EQ(DownloadInto(downloader, c.url, TempFile()), DownloadTimedOut);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.deadline - 100ms) << "cut by the deadline, not by something quicker";
    EXPECT_LT(took, c.deadline + 10s);
    EXPECT_FALSE(NameTaken(TempFile()));
  }
  for (SOCKET s : queued) ::closesocket(s);
}

TEST_F(UrlmonFetch, TheRequestAsksForAFreshCopyAndLeavesNoneInTheCache) {
  HostileServer server(Answer(Reply("200 OK", GoodAnswer, "Cache-Control: max-age=3600\r\n")));
  UrlmonDownloader downloader;
  ASSERT_EQ(DownloadInto(downloader, server.Url(), TempFile()), 0);
  fs::remove(TempFile());
  ASSERT_EQ(DownloadInto(downloader, server.Url(), TempFile()), 0);
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u) << "the second download reached the server";
  for (const std::string& head : requests) {
    EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
  }
  DWORD size = 0;
  const std::wstring url = fs::path(server.Url()).wstring();
  EXPECT_FALSE(::GetUrlCacheEntryInfoW(url.c_str(), nullptr, &size) ||
               ::GetLastError() == ERROR_INSUFFICIENT_BUFFER)
      << "the answer is in the internet cache";
}

// Something planted at temp.txt after the worker removed the old file, while
// the request is in flight: the fetch fails with the usual warning, and nothing
// is written, moved or removed through it.
TEST_F(UrlmonFetch, WhatIsPlantedAtTheFileNameIsNeverWrittenThrough) {
  const fs::path target = folder_ / "target.txt";
  const fs::path targetFolder = folder_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: this system cannot plant it
    std::function<void()> check;
  } cases[] = {
      {"a link to a missing file", [&] { return MakeHostLink(target, TempFile()); },
       [&] { EXPECT_FALSE(fs::exists(target)); }},
      {"a link to an existing file",
       [&] {
         WriteFile(target, "keep");
         return MakeHostLink(target, TempFile());
       },
       [&] { EXPECT_EQ(ReadFile(target), "keep"); }},
      {"a link to a folder",
       [&] {
         fs::create_directory(targetFolder);
         return MakeHostLink(targetFolder, TempFile());
       },
       [&] { EXPECT_TRUE(fs::is_empty(targetFolder)); }},
      {"a folder",
       [&] { return ::CreateDirectoryW(TempFile().c_str(), nullptr) != 0; },
       [&] { EXPECT_TRUE(fs::is_directory(TempFile())); }},
      {"a file",
       [&] {
         WriteFile(TempFile(), "keep");
         return true;
       },
       [&] { EXPECT_EQ(ReadFile(TempFile()), "keep"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool planted = false;
    Behaviour answer = Answer(Reply("200 OK", GoodAnswer));
    answer.beforeAnswer = [&] { planted = c.plant(); };
    HostileServer server(answer);
    boxes_.shown.clear();
    Execute(*MakeSystemDownloader(), server.Url());
    ASSERT_TRUE(planted) << "could not plant it";
    EXPECT_EQ(boxes_.shown, std::vector<ShownBox>{DownloadWarning});
    EXPECT_EQ(ReadServerTime(), NotFetchedTime);
    c.check();
    // Cleared for the next case (Windows cannot remove a dangling host link).
    std::error_code ec;
    EXPECT_TRUE(RemoveOnHost(TempFile()));
    fs::remove_all(targetFolder, ec);
    fs::remove(target, ec);
  }
  form->BtnOkClick();
  ASSERT_EQ(host.boxes.size(), 1u);
  EXPECT_EQ(host.boxes[0].text, NotFetchedWarningText);
  EXPECT_TRUE(osClock.sets.empty()) << "the clock is untouched";
}

// Links at temp.txt before the start (host links: Wine cannot make one itself).
// Wine opens a host link as what it points at, somewhere else, and a dangling
// one not at all: the worker then removes nothing, no file can be made at the
// name, and the download fails (where the link is seen as such, it is removed
// and the fetch succeeds). In none of them is a file outside the folder read,
// made or deleted.
TEST_F(UrlmonFetch, ALinkAtTheFileNameBeforeTheStartIsNeverFollowed) {
  const fs::path outside = folder_ / "elsewhere";
  const fs::path precious = outside / "precious.txt";
  const Seen warned{{DownloadWarning}};
  struct Case {
    const char* name;
    std::function<bool()> plant;
    Seen seen;
  } cases[] = {
      {"a link to a file", [&] { return MakeHostLink(precious, TempFile()); }, warned},
      {"a link to a folder", [&] { return MakeHostLink(outside, TempFile()); }, warned},
      {"a dangling link", [&] { return MakeHostLink(outside / "missing.txt", TempFile()); }, warned},
  };
  HostileServer server(Answer(Reply("200 OK", GoodAnswer)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(outside);
    WriteFile(precious, "keep");
    ASSERT_TRUE(c.plant()) << "could not plant it";
    StoreServerTime(NotFetchedTime);
    boxes_.shown.clear();
    Execute(*MakeSystemDownloader(), server.Url());
    EXPECT_EQ(boxes_.shown, c.seen.boxes);
    if (c.seen.serverTime) {
      EXPECT_EQ(Fields(ReadServerTime()), c.seen.serverTime);
    } else {
      EXPECT_EQ(ReadServerTime(), NotFetchedTime);
    }
    EXPECT_EQ(ReadFile(precious), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << "nothing made there";
    std::error_code ec;
    EXPECT_TRUE(RemoveOnHost(TempFile()));
    fs::remove_all(outside, ec);
  }
}

// Someone who can write the folder acts between the download and the reading:
// the worker reads and deletes through the handle it holds, so the user meets
// only what the service sent, and nothing put at the name or at the folder's
// name is deleted. Inside Wine the file is shared for reading only, so a
// rename over it or a deletion is refused; a host program is not bound by
// that, and renames or links what it likes (ThenActs: the hook).
TEST_F(UrlmonFetch, WhatIsPutAtTheNamesAfterTheWriteIsNeitherReadNorDeleted) {
  const std::string forged = "2001-01-01 01:01:01\r\n-5\r\nForged\r\n";
  const fs::path work = folder_ / "work";
  const fs::path other = folder_ / "other";
  struct Case {
    const char* name;
    std::function<bool()> act;  // false: it could not be done
    std::function<void()> check;
  } cases[] = {
      {"a rename over the name, inside Wine",
       [&] {
         WriteFile(folder_ / "forged.txt", forged);
         const bool moved = ::MoveFileExW((folder_ / "forged.txt").c_str(), (work / TempFileName).c_str(),
                                          MOVEFILE_REPLACE_EXISTING);
         const DWORD error = ::GetLastError();
         EXPECT_FALSE(moved) << "renamed over a file held open";
         return !moved && (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED);
       },
       [&] { EXPECT_EQ(ReadFile(folder_ / "forged.txt"), forged); }},
      {"a deletion of the name, inside Wine",
       [&] {
         const bool deleted = ::DeleteFileW((work / TempFileName).c_str());
         const DWORD error = ::GetLastError();
         EXPECT_FALSE(deleted) << "deleted a file held open";
         return !deleted && (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED);
       },
       [] {}},
      {"a rename over the name, by a host program",
       [&] {
         WriteFile(folder_ / "forged.txt", forged);
         return RunOnHost("mv -f \"$0\" \"$1\"", {folder_ / "forged.txt", work / TempFileName}, folder_ / "moved");
       },
       [&] { EXPECT_EQ(ReadFile(work / TempFileName), forged) << "not ours: left where it was put"; }},
      {"the folder swapped for a link to another, by a host program",
       [&] {
         fs::create_directories(other);
         WriteFile(other / TempFileName, forged);
         return RunOnHost("mv \"$0\" \"$1\" && ln -s \"$2\" \"$0\"", {work, folder_ / "moved-away", other},
                          folder_ / "swapped");
       },
       [&] { EXPECT_EQ(ReadFile(other / TempFileName), forged); }},
  };
  HostileServer server(Answer(Reply("200 OK", GoodAnswer)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::create_directories(work);
    StoreServerTime(NotFetchedTime);
    boxes_.shown.clear();
    UrlmonDownloader urlmon(ShortDeadlines());
    bool acted = false;
    ThenActs downloader(urlmon, [&] { acted = c.act(); });
    TMyThread(FetchCollaborators{downloader, boxes_, work, server.Url()}).Execute();
    EXPECT_TRUE(acted) << "could not act";
    EXPECT_EQ(boxes_.shown, std::vector<ShownBox>{Notice("Notice")});
    EXPECT_EQ(Fields(ReadServerTime()), "2012-05-08 12:12:28.000");
    c.check();
    EXPECT_TRUE(RemoveOnHost(work));
    fs::remove_all(folder_ / "moved-away", ec);
    fs::remove_all(other, ec);
    fs::remove(folder_ / "forged.txt", ec);
  }
}

// A working folder that is itself a link is refused; Wine shows a host link to
// a folder as the folder itself, so this holds only where it reports the link.
TEST_F(UrlmonFetch, AFolderThatIsALinkIsNotUsed) {
  const fs::path real = folder_ / "real";
  const fs::path link = folder_ / "link";
  fs::create_directories(real);
  WriteFile(real / TempFileName, "2001-01-01 01:01:01\r\n");
  ASSERT_TRUE(MakeHostLink(real, link));
  if (!(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT)) {
    RemoveOnHost(link);
    GTEST_SKIP() << "this Wine shows a host link to a folder as the folder";
  }
  HostileServer server(Answer(Reply("200 OK", GoodAnswer)));
  TMyThread(FetchCollaborators{*MakeSystemDownloader(), boxes_, link, server.Url()}).Execute();
  ExpectSeen({{DownloadWarning}});
  EXPECT_EQ(ReadFile(real / TempFileName), "2001-01-01 01:01:01\r\n");
  EXPECT_TRUE(RemoveOnHost(link));  // the fixture's clean-up would go through it
}

// The program's own deadline: a silent server and a server that drips a byte
// every 1.5 s (the whole answer would take 50 s) both end in the warning after
// 30 s. The two run side by side, each worker on a thread of its own.
TEST_F(UrlmonFetch, SlowStallsEndInTheWarningAtTheShippedDeadline) {
  HostileServer silent(Silent());
  HostileServer drip(Drip(1500ms));
  struct Run {
    const char* name;
    std::string url;
    RecordingBoxes boxes;
    Clock::duration took{};
  } runs[] = {{"a silent server", silent.Url(), {}}, {"a drip", drip.Url(), {}}};
  std::vector<std::thread> workers;
  for (Run& run : runs) {
    workers.emplace_back([&run, this] {
      const fs::path folder = folder_ / run.name;
      fs::create_directories(folder);
      auto downloader = MakeSystemDownloader();
      const auto start = Clock::now();
      TMyThread(FetchCollaborators{*downloader, run.boxes, folder, run.url}).Execute();
      run.took = Clock::now() - start;
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    EXPECT_GE(run.took, 29s);
    EXPECT_LT(run.took, 60s);
    EXPECT_EQ(run.boxes.shown, std::vector<ShownBox>{DownloadWarning});
  }
  ExpectSeen({});
}

// ---- the real time service ---------------------------------------------------

class TimeServer : public UrlmonFetch {
 protected:
  void SetUp() override {
    port_ = TimeServerPort();
    if (port_ == 0) GTEST_FAIL() << "TIMESYNC_SERVER_PORT not set (run through with-server.sh)";
    UrlmonFetch::SetUp();
  }
  std::string Url(const char* path) const { return LoopbackUrl(port_, path); }
  int port_ = 0;
};

TEST_F(TimeServer, TheWorkerStoresTheServiceTime) {
  Execute(*MakeSystemDownloader(), Url("/do.asp"));
  EXPECT_TRUE(boxes_.shown.empty());
  ASSERT_NO_FATAL_FAILURE(ExpectTheServiceTimeOfThisMachine());
  EXPECT_FALSE(NameTaken(TempFile()));
  DWORD size = 0;
  const std::wstring url = fs::path(Url("/do.asp")).wstring();
  EXPECT_FALSE(::GetUrlCacheEntryInfoW(url.c_str(), nullptr, &size) ||
               ::GetLastError() == ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(TimeServer, AMissingResourceIsTheWarning) {
  UrlmonDownloader downloader;
  EXPECT_EQ(DownloadInto(downloader, Url("/no-such.asp"), TempFile()), DownloadHttpStatusBase + 404);
  Execute(downloader, Url("/no-such.asp"));
  ExpectSeen({{DownloadWarning}});
}

}  // namespace
