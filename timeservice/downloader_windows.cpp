// The URL download service on Windows: urlmon's URLDownloadToFileA, after the
// URL's entry is removed from the internet cache so that an earlier answer is
// never taken for the current time.
#include <windows.h>
#include <urlmon.h>
#include <wininet.h>

#include "timeservice/downloader.h"

namespace {

// The file name in the system's 8-bit code page, as the ANSI call wants it.
std::string AnsiPath(const std::filesystem::path& file) {
  const std::wstring wide = file.wstring();
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string ansi(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), ansi.data(), size, nullptr,
                        nullptr);
  return ansi;
}

class UrlmonDownloader final : public Downloader {
 public:
  int Download(const std::string& url, const std::filesystem::path& file) override {
    ::DeleteUrlCacheEntryA(url.c_str());  // false when there was no entry: fine
    const std::string path = AnsiPath(file);
    const HRESULT result = ::URLDownloadToFileA(nullptr, url.c_str(), path.c_str(), 0, nullptr);
    return static_cast<int>(result);
  }
};

}  // namespace

std::unique_ptr<Downloader> MakeSystemDownloader() { return std::make_unique<UrlmonDownloader>(); }
