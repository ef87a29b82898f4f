// The URL download service on Linux: libcurl's easy interface.
//
// Download() results:
//   0                       the body is in the file (the target, created here)
//   1 .. 999                the CURLcode of the failed libcurl call (for example
//                           7 CURLE_COULDNT_CONNECT, 28 CURLE_OPERATION_TIMEDOUT,
//                           47 CURLE_TOO_MANY_REDIRECTS, 60 CURLE_PEER_FAILED_VERIFICATION)
//   1000 + status           the server answered with an HTTP status of 400 or more
//                           (1404 for "Not Found")
//   DownloadBodyTooLarge    the body is larger than the limit (1 MiB)
//   DownloadFileNotCreated  the file could not be created: something already stands
//                           at its name (a symbolic link is never followed), or the
//                           folder is not writable
//   DownloadFileNotWritten  writing the file failed
//   DownloadNotStarted      libcurl could not be set up
// A file created before a failure is left where it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "timeservice/downloader.h"

struct CurlDownloadOptions : DownloadLimits {
  // Certificates to trust for https instead of the system's (tests with a
  // certificate of their own); empty: the system's.
  std::string caFile;
};

class CurlDownloader : public Downloader {
 public:
  explicit CurlDownloader(CurlDownloadOptions options = {});
  int Download(const std::string& url, DownloadTarget& file) override;

 private:
  CurlDownloadOptions options_;
};
