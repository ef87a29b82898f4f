/*
 * Fetches a URL with libcurl into a DownloadTarget and turns the outcome into one Downloader
 * result code. Download first makes sure global init has run once, then takes an easy handle and
 * sets its options. A Transfer record, passed to WriteBody, tracks the bytes written and why a
 * write stopped. The target file is created only after every option is set, then the transfer runs
 * and its result is classified.
 */
#include "timeservice/downloader_curl.h"

#include <curl/curl.h>

#include <mutex>

namespace {

// Shared by Download and WriteBody through CURLOPT_WRITEDATA. The flags tell Download why the
// callback returned 0, since libcurl itself reports only a write error.
struct Transfer {
  DownloadTarget* file = nullptr;
  std::int64_t written = 0;
  std::int64_t limit = 0;
  bool tooLarge = false;
  bool writeFailed = false;
};

// libcurl's write callback: the body goes straight into the file; returning less
// than it was given ends the transfer.
std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const std::size_t length = size * count;
  // The check comes before the write, so the file never holds more than limit bytes. Example:
  // limit 1048576, written 1048000, a 1000-byte chunk gives 1049000, which is over the limit, so
  // nothing of it is written.
  if (transfer->written + static_cast<std::int64_t>(length) > transfer->limit) {
    transfer->tooLarge = true;
    return 0;
  }
  if (!transfer->file->Write(data, length)) {
    transfer->writeFailed = true;
    return 0;
  }
  transfer->written += static_cast<std::int64_t>(length);
  return length;
}

// Within the process, curl_global_init runs once, even across threads. A failure is remembered, so
// every later call returns false.
bool GlobalInitDone() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

class EasyHandle {
 public:
  EasyHandle() : curl_(curl_easy_init()) {}
  ~EasyHandle() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

// The options of one download, each one checked.
CURLcode SetOptions(CURL* curl, const std::string& url, Transfer& transfer, const CurlDownloadOptions& options,
                    char* errorBuffer) {
  CURLcode rc;
#define SET(option, value)                                      \
  if ((rc = curl_easy_setopt(curl, option, value)) != CURLE_OK) \
    return rc;
  SET(CURLOPT_ERRORBUFFER, errorBuffer);
  SET(CURLOPT_URL, url.c_str());
  SET(CURLOPT_PROTOCOLS_STR, "http,https");
  SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SET(CURLOPT_HTTPGET, 1L);
  SET(CURLOPT_FOLLOWLOCATION, 1L);
  SET(CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
  SET(CURLOPT_FAILONERROR, 1L);
  SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  SET(CURLOPT_TIMEOUT_MS, static_cast<long>(options.transferTimeout.count()));
  SET(CURLOPT_NOSIGNAL, 1L);  // the worker is not the main thread
  SET(CURLOPT_SSL_VERIFYPEER, 1L);
  SET(CURLOPT_SSL_VERIFYHOST, 2L);
  // Left alone otherwise: libcurl's default is the system's certificate store.
  if (!options.caFile.empty()) SET(CURLOPT_CAINFO, options.caFile.c_str());
  // With this, libcurl can refuse early when the announced Content-Length is larger
  // (CURLE_FILESIZE_EXCEEDED). WriteBody catches bodies that announce no length.
  SET(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
  SET(CURLOPT_WRITEFUNCTION, &WriteBody);
  SET(CURLOPT_WRITEDATA, &transfer);
  SET(CURLOPT_USERAGENT, "TimeSync/1.0");
#undef SET
  return CURLE_OK;
}

}  // namespace

CurlDownloader::CurlDownloader(CurlDownloadOptions options) : options_(options) {}

int CurlDownloader::Download(const std::string& url, DownloadTarget& file) {
  if (!GlobalInitDone()) return DownloadNotStarted;
  EasyHandle handle;
  if (!handle.get()) return DownloadNotStarted;

  Transfer transfer;
  transfer.file = &file;
  transfer.limit = options_.maxBodyBytes;
  // libcurl writes into this buffer during curl_easy_perform, so it must live on the stack until
  // Download returns.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURLcode rc = SetOptions(handle.get(), url, transfer, options_, errorBuffer);
  if (rc != CURLE_OK) return static_cast<int>(rc);

  // Created before the transfer, exclusively: whatever stands at the name now
  // (a link planted after the stale file was removed, say) makes the download
  // fail rather than redirect the write.
  if (!file.Create()) return DownloadFileNotCreated;

  rc = curl_easy_perform(handle.get());

  long status = 0;
  const CURLcode infoRc = curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);

  // The flags are checked before rc, because a 0 from WriteBody makes curl_easy_perform return a
  // generic write error. With FAILONERROR a 404 gives CURLE_HTTP_RETURNED_ERROR, which maps to
  // 1404.
  if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) return DownloadBodyTooLarge;
  if (transfer.writeFailed) return DownloadFileNotWritten;
  if (rc == CURLE_HTTP_RETURNED_ERROR && infoRc == CURLE_OK && status >= 400) {
    return DownloadHttpStatusBase + static_cast<int>(status);
  }
  if (rc != CURLE_OK) return static_cast<int>(rc);
  if (infoRc != CURLE_OK) return static_cast<int>(infoRc);
  if (status >= 400) return DownloadHttpStatusBase + static_cast<int>(status);
  return 0;
}

std::unique_ptr<Downloader> MakeSystemDownloader() { return std::make_unique<CurlDownloader>(); }
