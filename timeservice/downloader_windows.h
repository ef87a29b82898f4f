// The URL download service on Windows: urlmon, bound asynchronously with a
// status callback of our own, the body kept in memory and written to the file
// only once the whole answer is in.
//
// Download() results:
//   0                        the body is in the file
//   a negative HRESULT       urlmon failed (for example INET_E_RESOURCE_NOT_FOUND,
//                            INET_E_CONNECTION_TIMEOUT, INET_E_DOWNLOAD_FAILURE)
//   1000 + status            the server answered with an HTTP status of 400 or more
//   DownloadBodyTooLarge     the body is larger than the limit (1 MiB)
//   DownloadFileNotCreated   the file could not be created: something already
//                            stands at its name (a link or a junction is never
//                            followed), or the folder is not writable
//   DownloadFileNotWritten   writing the file failed
//   DownloadNotStarted       urlmon could not be loaded or COM not set up
//   DownloadTimedOut         no connection within the connect deadline (10 s), or
//                            the whole transfer not done within its deadline (30 s)
//   DownloadUrlRefused       the address, or a redirect's target, is not http or
//                            https, or the answer is a redirect that was not followed
//   DownloadTooManyRedirects more redirects than allowed (5)
//   DownloadNoHttpStatus     the transfer ended without a final HTTP status, or the
//                            answer had no status line or no header field at all
//   DownloadBodyCutOff       the body ended before the length the answer announced
// The file (the target) is created only after a complete, accepted answer; a
// failed download leaves no file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "timeservice/downloader.h"

inline constexpr int DownloadTimedOut = 2005;
inline constexpr int DownloadUrlRefused = 2006;
inline constexpr int DownloadTooManyRedirects = 2007;
inline constexpr int DownloadNoHttpStatus = 2008;
inline constexpr int DownloadBodyCutOff = 2009;

using UrlmonDownloadOptions = DownloadLimits;

class UrlmonDownloader : public Downloader {
 public:
  explicit UrlmonDownloader(UrlmonDownloadOptions options = {});
  int Download(const std::string& url, DownloadTarget& file) override;

 private:
  UrlmonDownloadOptions options_;
};
