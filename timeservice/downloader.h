// The URL download service: fetch a URL by HTTP and write the body into a file
// the caller holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Where a download puts the body: a new file, made when the downloader asks
// for it, that the caller then reads and deletes through its own handle.
class DownloadTarget {
 public:
  virtual ~DownloadTarget() = default;
  // Creates the file; false when it cannot be (something already stands at
  // its name, the folder cannot be written). Called at most once.
  virtual bool Create() = 0;
  // Appends to the created file; false when not all of it was written.
  virtual bool Write(const char* data, std::size_t size) = 0;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // 0 on success, a non-zero code otherwise.
  virtual int Download(const std::string& url, DownloadTarget& file) = 0;
};

// The limits both downloaders keep. The program uses the defaults; tests
// shorten the deadlines.
struct DownloadLimits {
  std::chrono::milliseconds connectTimeout{10'000};   // until connected (urlmon: the request sent)
  std::chrono::milliseconds transferTimeout{30'000};  // the whole transfer
  int maxRedirects = 5;
  std::int64_t maxBodyBytes = 1 << 20;
};

// Results both downloaders give besides 0 (success) and their library's own
// codes (a CURLcode on Linux, a negative HRESULT on Windows).
inline constexpr int DownloadHttpStatusBase = 1000;  // + the status, for 400 or more
inline constexpr int DownloadBodyTooLarge = 2001;
inline constexpr int DownloadFileNotCreated = 2002;
inline constexpr int DownloadFileNotWritten = 2003;
inline constexpr int DownloadNotStarted = 2004;

// The platform's downloader (libcurl on Linux, urlmon on Windows).
std::unique_ptr<Downloader> MakeSystemDownloader();
