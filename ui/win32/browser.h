// Starting the browser for the product page. The program runs as the user,
// unless the user has chosen to run it as administrator; the browser must
// never run elevated. It is found by its full path, never by a bare name
// looked up in the current folder, and started through the desktop shell,
// which runs with the user's own rights.
#pragma once

#include <string>
#include <vector>

// The browsers to try, by full path, in order: the App Paths registration of
// IExplore.EXE, then the default browser for http. Entries that name no
// existing file by an absolute path are left out.
std::vector<std::wstring> BrowserPaths();

// Starts program (a full path) with arguments through the desktop shell's own
// ShellExecute, so that it runs without this process's rights; where no
// desktop shell answers (no Explorer, or Wine), from this process with the
// full path: by ShellExecuteW where its token is the user's own, and with the
// user's unelevated token where the user ran it as administrator (never with
// this process's elevated token). True when it was started.
bool StartUnelevated(const std::wstring& program, const std::wstring& arguments);

// Opens url in the first of BrowserPaths() that starts. False when none did.
bool OpenInBrowser(const std::wstring& url);
