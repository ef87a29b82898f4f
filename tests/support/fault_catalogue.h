// The server faults both downloaders meet: one table, run against libcurl on
// Linux (tests/timeservice/faults_test.cpp) and urlmon under Wine
// (tests/win32/download_test.cpp). Each platform brings an adapter: a peer on
// loopback that plays a row's script, and the downloader's own result code for
// each way a download can end. Every failing body starts with a line 1 that
// would read, so that reading a failed download would show as a stored time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/timeservice/window_fixture.h"

// What the peer does with each connection.
struct PeerScript {
  std::string response;   // sent whole (head and body), then the connection is closed
  std::string dripBody;   // after `response`, one byte every dripPace
  std::chrono::milliseconds dripPace{0};
  bool silent = false;    // accepted, read, never answered
  bool refused = false;   // nothing listens: the connection is refused
};

// How the download ends; each adapter names its downloader's code for it.
enum class DownloadEnd {
  Body,              // success: the body is in the file
  HttpStatus,        // the status of 400 or more the server answered
  NotConnected,      // no connection
  TimedOut,          // the transfer deadline
  TooManyRedirects,
  UrlRefused,        // a redirect to something other than http or https
  NoHttp,            // the peer spoke no HTTP
  BodyCutOff,        // fewer bytes than announced
  BodyTooLarge,      // over the 1 MiB cap
};

struct ServerFault {
  const char* name;
  PeerScript peer;
  DownloadEnd end;
  int status = 0;     // for HttpStatus
  std::string body;   // for Body: the file's content
  Seen seen;          // what the user meets after the worker
  bool stalls = false;  // ended by the transfer deadline, not by something quicker
};

// Each row names only the members its peer needs; GCC 12 warns about every
// member left to its default, designated or not, which is what the rows mean.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
inline const std::vector<ServerFault>& ServerFaults() {
  static const Seen fetched{{Notice("Notice")}, "2012-05-08 12:12:28.000", "2012-05-08 12:12:29.000"};
  static const Seen warned{{DownloadWarning}};
  static const std::string atTheCap = GoodAnswer + std::string(MiB - GoodAnswer.size(), 'x');
  static const std::vector<ServerFault> faults = {
      {"AGoodAnswer", {Reply("200 OK", GoodAnswer)}, DownloadEnd::Body, 0, GoodAnswer, fetched},
      {"ServiceDown", {.refused = true}, DownloadEnd::NotConnected, 0, "", warned},
      {"AcceptsAndNeverAnswers", {.silent = true}, DownloadEnd::TimedOut, 0, "", warned, true},
      {"DripsAByteASecond",
       {.response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(GoodAnswer.size()) + "\r\n\r\n",
        .dripBody = GoodAnswer,
        .dripPace = std::chrono::seconds(1)},
       DownloadEnd::TimedOut, 0, "", warned, true},
      {"NotFound", {Reply("404 Not Found", GoodAnswer)}, DownloadEnd::HttpStatus, 404, "", warned},
      {"ServerError", {Reply("500 Internal Server Error", GoodAnswer)}, DownloadEnd::HttpStatus, 500, "", warned},
      {"RedirectLoop", {Reply("302 Found", GoodAnswer, "Location: /do.asp\r\n")}, DownloadEnd::TooManyRedirects, 0,
       "", warned},
      // Only http and https, redirects included.
      {"RedirectToAFile", {Reply("302 Found", GoodAnswer, "Location: file:///etc/hostname\r\n")},
       DownloadEnd::UrlRefused, 0, "", warned},
      // A peer that speaks no HTTP and sends the answer bare (HTTP/0.9 style).
      {"NoHttpHead", {GoodAnswer}, DownloadEnd::NoHttp, 0, "", warned},
      // Nothing is stored and no box is shown.
      {"EmptyBody", {Reply("200 OK", "")}, DownloadEnd::Body, 0, "", {{UnreadableWarning}}},
      {"CutOffBody", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + GoodAnswer},
       DownloadEnd::BodyCutOff, 0, "", warned},
      {"BodyOverTheCapAnnounced", {Reply("200 OK", GoodAnswer + std::string(MiB, 'x'))}, DownloadEnd::BodyTooLarge,
       0, "", warned},
      {"BodyOverTheCapUnannounced",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + GoodAnswer + std::string(2 * MiB, 'x')},
       DownloadEnd::BodyTooLarge, 0, "", warned},
      // Line 3 is the notice; the filler after it is ignored.
      {"BodyAtTheCap", {Reply("200 OK", atTheCap)}, DownloadEnd::Body, 0, atTheCap, fetched},
  };
  return faults;
}
#pragma GCC diagnostic pop

inline void PrintTo(const ServerFault& fault, std::ostream* os) { *os << fault.name; }
