// The URL download service: fetch a URL by HTTP and write the body to a file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

class Downloader {
 public:
  virtual ~Downloader() = default;
  // 0 on success, a non-zero code otherwise.
  virtual int Download(const std::string& url, const std::filesystem::path& file) = 0;
};

// The platform's downloader (libcurl on Linux, urlmon on Windows).
std::unique_ptr<Downloader> MakeSystemDownloader();
