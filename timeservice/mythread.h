// The one-time background fetch of the service time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "clock/clockstate.h"
#include "roughtime/roughtime.h"
#include "timeservice/downloader.h"
#include "timeservice/messagebox.h"
#include "timeservice/roughtimecheck.h"

inline constexpr const char* TempFileName = "temp.txt";

// Values last read from the answer's second and third lines; worker only.
extern std::int32_t ServerOffset;
extern std::string ServerNotice;  // bytes as sent (system code page)

struct FetchCollaborators {
  Downloader& downloader;
  MessageBoxService& boxes;          // worker boxes: block the worker, disable no window
  std::filesystem::path tempFolder;  // the folder that holds TempFileName
  std::string url;                   // TimeServiceUrl in the program
  // The Roughtime servers the service time is checked against; none: not checked.
  RoughtimeTransport* roughtime = nullptr;
  std::vector<roughtime::ServerEntry> roughtimeServers{};
  // The built-in list was given but did not parse: checked, and never trusted.
  bool roughtimeListMalformed = false;
};

// Whether the collaborators ask for a Roughtime check at all.
bool RoughtimeConfigured(const FetchCollaborators& c);

// Why a service time is not confirmed ("与签名时间相差 60 秒", ...), for the
// worker's and the window's boxes; empty for NotConfigured, Pending, Trusted.
std::string UnconfirmedReason(const ServiceTimeTrust& trust);

class TMyThread {
 public:
  explicit TMyThread(FetchCollaborators collaborators);
  // The thread body: download, read, store ServerTime, show the notice, delete.
  void Execute();

 private:
  FetchCollaborators c_;
};

// Starts one TMyThread on its own thread, running at once, detached. A failure to
// create the thread is shown as "Thread creation error: %s" with the system's
// reason through errors.
void StartMyThread(FetchCollaborators collaborators, ErrorBoxService& errors);
