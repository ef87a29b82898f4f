// The libcurl downloader against real servers on loopback: Debian's nginx with a
// configuration of the test's own, bare sockets for what no server does on
// purpose, and timesync-server for the whole fetch.
#include "timeservice/downloader_curl.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "fetch_fixture.h"
#include "loopback.h"
#include "tests/support/serverprocess.h"

namespace {

namespace fs = std::filesystem;

// When no executable is at this path, SetUpTestSuite makes no Nginx and every test in the suite is
// skipped.
const char* const NginxPath = "/usr/sbin/nginx";
// The notice is 服务器维护通知 in GBK.
const std::string Answer =
    "2012-05-08 12:12:25\r\n3\r\n\xB7\xFE\xCE\xF1\xC6\xF7\xCE\xAC\xBB\xA4\xCD\xA8\xD6\xAA\r\n";
// 1 << 20 = 1048576 bytes. exact.bin has this size and big.bin one byte more, so the two bracket
// the downloader's size limit.
constexpr std::int64_t MiB = 1 << 20;

// One nginx for the whole suite, serving fixture files from a folder of its own.
class Nginx {
 public:
  // The folder is named after the process id, and anything left there from an earlier run is
  // removed before the fixture files, the certificate and the configuration are written.
  Nginx() : dir_(fs::temp_directory_path() / ("timesync-nginx-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "tmp");
    WriteFile(dir_ / "www" / "do.asp", Answer);
    WriteFile(dir_ / "www" / "exact.bin", std::string(MiB, 'x'));
    WriteFile(dir_ / "www" / "big.bin", std::string(MiB + 1, 'x'));
    const std::string d = dir_.string();
    // A certificate of the test's own for 127.0.0.1, for the https server.
    const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout " + d + "/key.pem -out " + d +
                                "/cert.pem >/dev/null 2>&1";
    // If openssl is missing or fails, the https server is left out of the configuration and
    // HttpsUrl returns empty text.
    const bool certificate = std::system(openssl.c_str()) == 0;
    // nginx cannot pick a port itself and say which: ports free a moment ago
    // are tried, and others again when something took one meanwhile.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      // At most five attempts, stopping at the first one that leaves ready_ true.
      Start(d, certificate);
    }
  }

 private:
  // Each attempt first destroys any nginx from the previous attempt, then picks fresh ports. The
  // configuration keeps nginx in the foreground with a single process, and points every log, pid
  // and temp path into the test's folder.
  void Start(const std::string& d, bool certificate) {
    process_.reset();
    port_ = FreeLoopbackPort();
    httpsPort_ = certificate ? FreeLoopbackPort() : 0;
    std::string conf =
        "daemon off;\n"
        "master_process off;\n"
        "worker_processes 1;\n"
        "pid " + d + "/nginx.pid;\n"
        "error_log " + d + "/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  access_log " + d + "/access.log;\n"
        "  client_body_temp_path " + d + "/tmp/body;\n"
        "  proxy_temp_path " + d + "/tmp/proxy;\n"
        "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
        "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
        "  scgi_temp_path " + d + "/tmp/scgi;\n"
        "  types { text/plain asp; application/octet-stream bin; }\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
        "    root " + d + "/www;\n"
        "    location = /moved { return 302 /do.asp; }\n";
    // /r0 -> /r1 -> ... -> /r5 -> /do.asp: from /r1 five redirects, from /r0 six.
    for (int i = 0; i < 5; ++i) {
      // Worked chain: /r1 goes to /r2, /r3, /r4, /r5 and /do.asp, which is five redirects. /r0
      // adds one more, making six. The table in DownloadsFromNginx expects five to succeed and six
      // to end in CURLE_TOO_MANY_REDIRECTS.
      conf += "    location = /r" + std::to_string(i) + " { return 302 /r" + std::to_string(i + 1) + "; }\n";
    }
    conf +=
        "    location = /r5 { return 302 /do.asp; }\n"
        "    location = /loop { return 302 /loop; }\n"
        "  }\n";
    // The https server serves the same root, so /do.asp has the same content over both schemes.
    if (httpsPort_) {
      conf += "  server {\n"
              "    listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl;\n"
              "    ssl_certificate " + d + "/cert.pem;\n"
              "    ssl_certificate_key " + d + "/key.pem;\n"
              "    root " + d + "/www;\n"
              "  }\n";
    }
    conf += "}\n";
    WriteFile(dir_ / "nginx.conf", conf);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        NginxPath, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
    // Ready only when every configured port accepts and nginx is still running. The port check
    // alone cannot show that the accepting program is nginx itself.
    ready_ = process_->WaitForPort(port_) && (!httpsPort_ || process_->WaitForPort(httpsPort_)) &&
             process_->Running();
  }
 public:
  // The process is stopped before its folder is removed. The error_code overload keeps a failed
  // removal from throwing in a destructor.
  ~Nginx() {
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Empty when no certificate could be made.
  std::string HttpsUrl(const std::string& path) const {
    return httpsPort_ ? "https://127.0.0.1:" + std::to_string(httpsPort_) + path : "";
  }
  std::string Certificate() const { return (dir_ / "cert.pem").string(); }
  std::string ErrorLog() const { return ReadFile(dir_ / "error.log"); }

 private:
  fs::path dir_;
  int port_ = 0;
  int httpsPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

class CurlDownloaderTest : public FetchTest {
 protected:
  static void SetUpTestSuite() {
    // nginx_ stays null when the binary is missing. SetUp then skips every test, including those
    // that use only bare sockets.
    if (::access(NginxPath, X_OK) == 0) nginx_ = new Nginx;
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    FetchTest::SetUp();
    if (!nginx_) GTEST_SKIP() << NginxPath << " is not installed";
    // A present but failed nginx fails the test, with its error log attached, instead of skipping
    // it.
    ASSERT_TRUE(nginx_->ready()) << "nginx did not start:\n" << nginx_->ErrorLog();
  }
  static Nginx* nginx_;
};
Nginx* CurlDownloaderTest::nginx_ = nullptr;

TEST_F(CurlDownloaderTest, DownloadsFromNginx) {
  struct Case {
    const char* path;
    int result;
    std::optional<std::string> body;  // the file's content after a success
  };
  // An HTTP error comes back as DownloadHttpStatusBase plus the status code, as in the 404 row.
  const Case cases[] = {
      {"/do.asp", 0, Answer},
      {"/moved", 0, Answer},
      {"/r1", 0, Answer},  // five redirects
      {"/r0", CURLE_TOO_MANY_REDIRECTS, std::nullopt},
      {"/loop", CURLE_TOO_MANY_REDIRECTS, std::nullopt},
      {"/missing.asp", DownloadHttpStatusBase + 404, std::nullopt},
      {"/exact.bin", 0, std::string(MiB, 'x')},
      {"/big.bin", DownloadBodyTooLarge, std::nullopt},
  };
  CurlDownloader downloader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The file from the previous case is removed first: something already standing at the name
    // makes the downloader return DownloadFileNotCreated.
    fs::remove(TempFile());
    EXPECT_EQ(DownloadInto(downloader, nginx_->Url(c.path), TempFile()), c.result);
    if (c.body) {
      EXPECT_EQ(ReadFile(TempFile()), *c.body);
      struct stat st {};
      ASSERT_EQ(::lstat(TempFile().c_str(), &st), 0);
      // A successful download leaves a file with mode 0644.
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    } else {
      // fs::file_size throws when the file is absent, so this check also requires a failed
      // download to leave its file, cut off at no more than MiB bytes.
      EXPECT_LE(fs::file_size(TempFile()), static_cast<std::uintmax_t>(MiB)) << "a failed download's file stays";
    }
  }
}

TEST_F(CurlDownloaderTest, HttpsWorksWithTheCertificateVerified) {
  if (nginx_->HttpsUrl("/").empty()) GTEST_SKIP() << "openssl could not make a certificate";
  // The system does not trust the test's certificate: verification must refuse it.
  CurlDownloader systemTrust;
  // Default options use the system's trust store, which does not hold the test's self-signed
  // certificate.
  EXPECT_EQ(DownloadInto(systemTrust, nginx_->HttpsUrl("/do.asp"), TempFile()), CURLE_PEER_FAILED_VERIFICATION);
  // Removed so that the second download does not find a file at the name.
  fs::remove(TempFile());
  CurlDownloadOptions trusting;
  trusting.caFile = nginx_->Certificate();
  CurlDownloader trustingDownloader(trusting);
  EXPECT_EQ(DownloadInto(trustingDownloader, nginx_->HttpsUrl("/do.asp"), TempFile()), 0);
  EXPECT_EQ(ReadFile(TempFile()), Answer);
}

TEST_F(CurlDownloaderTest, ARefusedConnectionFails) {
  CurlDownloader downloader;
  // A port bound and not listening refuses, and nobody else can take it meanwhile.
  int port = 0;
  // The returned descriptor keeps the port bound but not listening, so a connect is refused. It is
  // closed only after the download has been tried.
  const int bound = BoundLoopbackPort(port);
  EXPECT_EQ(DownloadInto(downloader, "http://127.0.0.1:" + std::to_string(port) + "/do.asp", TempFile()),
            CURLE_COULDNT_CONNECT);
  ::close(bound);
}

TEST_F(CurlDownloaderTest, AServerThatNeverAnswersTimesOut) {
  // A RawServer built without a response sends nothing back, so only the transfer timeout can end
  // the download.
  RawServer silent;
  CurlDownloadOptions options;
  options.transferTimeout = std::chrono::milliseconds(500);
  CurlDownloader downloader(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DownloadInto(downloader, "http://127.0.0.1:" + std::to_string(silent.port()) + "/do.asp", TempFile()),
            CURLE_OPERATION_TIMEDOUT);
  // The five-second bound shows that the 500 ms transfer timeout set in the options ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(CurlDownloaderTest, AnOversizedBodyOfUnknownLengthIsCutOff) {
  // No Content-Length: only the count of the bytes written can tell.
  RawServer runaway("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" +
                    std::string(3 * MiB, 'x'));
  CurlDownloader downloader;
  EXPECT_EQ(DownloadInto(downloader, "http://127.0.0.1:" + std::to_string(runaway.port()) + "/do.asp", TempFile()),
            DownloadBodyTooLarge);
  EXPECT_LE(fs::file_size(TempFile()), static_cast<std::uintmax_t>(MiB));
}

// Every case expects DownloadFileNotCreated: an existing file or link at the name, even one
// pointing nowhere, is neither followed nor replaced. The link's target is left as it was, and is
// not created when missing.
TEST_F(CurlDownloaderTest, NeverWritesThroughWhatStandsAtTheFileName) {
  const fs::path target = folder_ / "target.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::optional<std::string> targetAfter;  // nullopt: target must not exist
  };
  const Case cases[] = {
      {"a link to a missing file", [&] { fs::create_symlink(target, TempFile()); }, std::nullopt},
      {"a link to an existing file",
       [&] {
         WriteFile(target, "keep");
         fs::create_symlink(target, TempFile());
       },
       "keep"},
      {"a plain file", [&] { WriteFile(TempFile(), "keep"); }, std::nullopt},
  };
  CurlDownloader downloader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(TempFile());
    fs::remove(target);
    c.plant();
    EXPECT_EQ(DownloadInto(downloader, nginx_->Url("/do.asp"), TempFile()), DownloadFileNotCreated);
    if (c.targetAfter) {
      EXPECT_EQ(ReadFile(target), *c.targetAfter);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
  // A name inside a folder that does not exist fails the same way.
  EXPECT_EQ(DownloadInto(downloader, nginx_->Url("/do.asp"), folder_ / "no-such-folder" / TempFileName),
            DownloadFileNotCreated);
}

TEST_F(CurlDownloaderTest, TheWorkerFetchesFromNginx) {
  std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  Execute(*downloader, nginx_->Url("/do.asp"));
  EXPECT_EQ(Fields(ReadServerTime()), "2012-05-08 12:12:28.000");
  EXPECT_EQ(boxes_.shown, (std::vector<ShownBox>{{"服务器维护通知", "提示", 0x40}}));
  EXPECT_FALSE(fs::exists(TempFile()));
}

TEST_F(CurlDownloaderTest, TheWorkerWarnsWhenTheServiceIsMissing) {
  std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  Execute(*downloader, nginx_->Url("/no/do.asp"));
  // The 404 leaves the stored time at NotFetchedTime and shows only the warning box.
  EXPECT_EQ(ReadServerTime(), NotFetchedTime);
  const ShownBox warning{"获取服务器时间失败，请检查网络是否正常。", "提示", 0x30};
  EXPECT_EQ(boxes_.shown, std::vector<ShownBox>{warning});
}

// The whole fetch against the time service this project ships.
class TimeServerTest : public FetchTest {};

TEST_F(TimeServerTest, TheWorkerGetsTheServiceTime) {
  // In UTC the expected time follows from the system clock alone, whatever this
  // machine's own zone is. The server picks its port and says which.
  ServerProcess server({"--zone", "UTC", "--offset", "-5", "--notice", "服务器维护通知", "--charset", "gbk",
                        "--milliseconds"});
  ASSERT_NE(server.port(), 0) << "the server did not start";

  const auto before = std::chrono::system_clock::now();
  std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  Execute(*downloader, server.url("/do.asp"));
  const auto after = std::chrono::system_clock::now();

  // TDateTime day 0 is 1899-12-30, 25569 days before 1970-01-01.
  auto asDateTime = [](std::chrono::system_clock::time_point t) {
    // Converts to TDateTime: 25569 plus days since 1970 as a fraction. For example, 1970-01-01
    // 12:00 UTC gives 25569.5.
    return 25569.0 + std::chrono::duration<double, std::ratio<86400>>(t.time_since_epoch()).count();
  };
  const double second = 1.0 / 86400;
  const TDateTime got = ReadServerTime();
  EXPECT_GE(got, asDateTime(before) - 5 * second - second) << Fields(got);
  EXPECT_LE(got, asDateTime(after) - 5 * second + second) << Fields(got);
  EXPECT_EQ(ServerOffset, -5);
  EXPECT_EQ(boxes_.shown, (std::vector<ShownBox>{{"服务器维护通知", "提示", 0x40}}));
  EXPECT_FALSE(fs::exists(TempFile()));
}

// The time service over HTTPS, with a certificate of the test's own: the
// downloader verifies it against that certificate and refuses it without.
TEST_F(TimeServerTest, HttpsWithTheCertificateVerified) {
  const fs::path dir = folder_ / "tls";
  fs::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                              " -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                              " >/dev/null 2>&1";
  ASSERT_EQ(std::system(openssl.c_str()), 0) << "openssl could not make a certificate";
  ServerProcess server({"--zone", "UTC", "--plain", "--offset", "7", "--tls-cert", cert, "--tls-key", key});
  ASSERT_NE(server.port(), 0) << "the server did not start";
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/do.asp";

  CurlDownloader systemTrust;
  EXPECT_EQ(DownloadInto(systemTrust, url, TempFile()), CURLE_PEER_FAILED_VERIFICATION);
  fs::remove(TempFile());
  CurlDownloadOptions trusting;
  trusting.caFile = cert;
  CurlDownloader trustingDownloader(trusting);
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_EQ(DownloadInto(trustingDownloader, url, TempFile()), 0);
  const auto after = std::chrono::system_clock::now();
  const std::string body = ReadFile(TempFile());
  // 19 characters of "YYYY-MM-DD hh:mm:ss", then 2 for CR LF and 3 for "7\r\n": 24 bytes with no
  // notice line.
  ASSERT_EQ(body.size(), 19u + 2 + 3) << body;
  EXPECT_EQ(body.substr(19), "\r\n7\r\n");
  std::tm shown{};
  ASSERT_NE(strptime(body.c_str(), "%Y-%m-%d %H:%M:%S", &shown), nullptr) << body;
  // timegm reads the fields as UTC, matching --zone UTC, whatever this machine's own zone is.
  const auto at = std::chrono::system_clock::from_time_t(timegm(&shown));
  EXPECT_GE(at, before) << body;
  EXPECT_LE(at, after) << body;
}

}  // namespace
