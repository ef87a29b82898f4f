// A downloader on its own, writing where the worker would: `file` created in
// its folder, held by handle the way the worker holds it, closed afterwards and
// left there for the test to look at.
#pragma once

#include <filesystem>
#include <string>

#include "timeservice/downloader.h"
#include "timeservice/workfolder.h"

inline int DownloadInto(Downloader& downloader, const std::string& url, const std::filesystem::path& file) {
  const WorkFolder folder(file.parent_path());
  AnswerFile target(folder, file.filename().string().c_str());
  return downloader.Download(url, target);
}
