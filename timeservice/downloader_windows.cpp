// The URL download service on Windows. urlmon binds the address asynchronously
// with our status callback; this thread pumps urlmon's notifications itself and
// aborts the binding at a deadline, on a refused redirect, an HTTP failure or an
// oversized body. The answer is collected in memory and then written into the
// target file, which is created only then.
//
// urlmon is not one of the system's known DLLs: it is loaded from System32 at
// run time, never imported, so that no urlmon.dll beside the program is loaded.
#include "timeservice/downloader_windows.h"

#include <windows.h>
#include <urlmon.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <memory>
#include <optional>
#include <string_view>

#include "winsupport/comref.h"
#include "winsupport/text.h"

namespace {

using winsupport::ComRef;
using Clock = std::chrono::steady_clock;

// How long an aborted binding is given to report its end before it is left behind.
constexpr std::chrono::milliseconds AbortGrace{2'000};

struct UrlmonFunctions {
  decltype(&::CreateURLMonikerEx) createUrlMonikerEx = nullptr;
  decltype(&::CreateAsyncBindCtx) createAsyncBindCtx = nullptr;
};

template <typename Function>
Function Resolve(HMODULE module, const char* name) {
  // Through the generic function pointer type, as GetProcAddress's FARPROC
  // cannot be cast to a specific one directly without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// Loaded once, from System32 only, and kept for the life of the process (a
// binding that was aborted may still call into it).
const UrlmonFunctions* Urlmon() {
  static const UrlmonFunctions functions = [] {
    UrlmonFunctions f;
    HMODULE module = ::LoadLibraryExW(L"urlmon.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return f;
    f.createUrlMonikerEx = Resolve<decltype(f.createUrlMonikerEx)>(module, "CreateURLMonikerEx");
    f.createAsyncBindCtx = Resolve<decltype(f.createAsyncBindCtx)>(module, "CreateAsyncBindCtx");
    return f;
  }();
  return functions.createUrlMonikerEx && functions.createAsyncBindCtx ? &functions : nullptr;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

bool IsWebAddress(std::wstring_view url) {
  return StartsWithNoCase(url, L"http://") || StartsWithNoCase(url, L"https://");
}

// The value of the header `name` in a block of "Name: value" lines, if there.
std::optional<std::wstring_view> HeaderValue(std::wstring_view headers, std::wstring_view name) {
  while (!headers.empty()) {
    const std::size_t end = std::min(headers.find(L'\n'), headers.size());
    std::wstring_view line = headers.substr(0, end);
    headers.remove_prefix(std::min(end + 1, headers.size()));
    if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
    if (line.size() > name.size() && line[name.size()] == L':' && StartsWithNoCase(line, name)) {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && (line.front() == L' ' || line.front() == L'\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == L' ' || line.back() == L'\t')) line.remove_suffix(1);
      return line;
    }
  }
  return std::nullopt;
}

// The length the answer announces for the body as it arrives here: none when
// the body is chunked or encoded (the stack decodes it), or the field is not a
// plain number.
std::optional<std::int64_t> AnnouncedBodyLength(std::wstring_view headers) {
  if (HeaderValue(headers, L"Transfer-Encoding")) return std::nullopt;
  const auto encoding = HeaderValue(headers, L"Content-Encoding");
  if (encoding && !StartsWithNoCase(*encoding, L"identity")) return std::nullopt;
  const auto value = HeaderValue(headers, L"Content-Length");
  if (!value || value->empty() || value->size() > 18) return std::nullopt;
  std::int64_t length = 0;
  for (wchar_t c : *value) {
    if (c < L'0' || c > L'9') return std::nullopt;
    length = length * 10 + (c - L'0');
  }
  return length;
}

// Whether the header block has a field line after its first (status) line.
// For an answer without a status line (HTTP/0.9 style: the body sent bare)
// the HTTP stack makes up "HTTP/1.0 200 OK" and no field, and may already have
// taken the body's first line for its status line.
bool HasHeaderField(std::wstring_view headers) {
  bool first = true;
  while (!headers.empty()) {
    const std::size_t end = std::min(headers.find(L'\n'), headers.size());
    std::wstring_view line = headers.substr(0, end);
    headers.remove_prefix(std::min(end + 1, headers.size()));
    while (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    const std::size_t colon = line.find(L':');
    if (colon != std::wstring_view::npos && colon > 0) return true;
  }
  return false;
}

// COM on this thread for the length of one download, in a single-threaded
// apartment unless the thread already has another.
class ComApartment {
 public:
  ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool Usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

// The status callback of one binding: what the server answered, the body so
// far, and the first reason to stop. urlmon calls it on the binding's thread
// only (through the messages pumped in Download); it is reference-counted, so a
// binding that outlives the download still calls a live object.
class BindCallback final : public IBindStatusCallback, public IHttpNegotiate {
 public:
  explicit BindCallback(const UrlmonDownloadOptions& options) : options_(options) {}

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
      *object = static_cast<IBindStatusCallback*>(this);
    } else if (IsEqualIID(riid, IID_IHttpNegotiate)) {
      *object = static_cast<IHttpNegotiate*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IBindStatusCallback
  HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD, IBinding* binding) override {
    if (binding) {
      binding->AddRef();
      if (binding_) binding_->Release();
      binding_ = binding;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPriority(LONG* priority) override {
    if (!priority) return E_POINTER;
    *priority = THREAD_PRIORITY_NORMAL;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnProgress(ULONG, ULONG progressMax, ULONG status, LPCWSTR text) override {
    switch (status) {
      case BINDSTATUS_REDIRECTING:
        if (++redirects_ > options_.maxRedirects) return Fail(DownloadTooManyRedirects);
        if (!text || !IsWebAddress(text)) return Fail(DownloadUrlRefused);
        break;
      case BINDSTATUS_SENDINGREQUEST:
      case BINDSTATUS_MIMETYPEAVAILABLE:
      case BINDSTATUS_BEGINDOWNLOADDATA:
      case BINDSTATUS_DOWNLOADINGDATA:
      case BINDSTATUS_ENDDOWNLOADDATA:
        connected_ = true;
        // The announced length, where there is one, is refused before the body.
        if (static_cast<std::int64_t>(progressMax) > options_.maxBodyBytes) return Fail(DownloadBodyTooLarge);
        break;
      default:
        break;
    }
    return failure_ ? E_ABORT : S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT result, LPCWSTR) override {
    stopped_ = true;
    result_ = result;
    if (binding_) {
      binding_->Release();
      binding_ = nullptr;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD* flags, BINDINFO* info) override {
    if (!flags || !info) return E_POINTER;
    // Asynchronous, pulled by us, never from or into the internet cache, and
    // never a dialog of urlmon's own.
    *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA | BINDF_GETNEWESTVERSION |
             BINDF_NOWRITECACHE | BINDF_PRAGMA_NO_CACHE | BINDF_NO_UI | BINDF_SILENTOPERATION;
    const ULONG size = info->cbSize;
    ::ZeroMemory(info, size);
    info->cbSize = size;
    info->dwBindVerb = BINDVERB_GET;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM* medium) override {
    if (failure_) return E_ABORT;
    if (!medium || medium->tymed != TYMED_ISTREAM || !medium->pstm) return S_OK;
    connected_ = true;
    // In pull mode the stream is read until it has nothing more for now.
    char buffer[16 * 1024];
    for (;;) {
      ULONG read = 0;
      const HRESULT hr = medium->pstm->Read(buffer, sizeof buffer, &read);
      if (read > 0) {
        if (static_cast<std::int64_t>(body_.size() + read) > options_.maxBodyBytes) {
          return Fail(DownloadBodyTooLarge);
        }
        body_.append(buffer, read);
      }
      if (hr != S_OK || read == 0) break;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }

  // IHttpNegotiate
  // No cache on the way may answer for the server either: an earlier answer is
  // a wrong time.
  HRESULT STDMETHODCALLTYPE BeginningTransaction(LPCWSTR, LPCWSTR, DWORD, LPWSTR* additionalHeaders) override {
    if (!additionalHeaders) return E_POINTER;
    static constexpr wchar_t NoCache[] = L"Cache-Control: no-cache\r\n";
    *additionalHeaders = static_cast<LPWSTR>(::CoTaskMemAlloc(sizeof NoCache));
    if (*additionalHeaders) ::CopyMemory(*additionalHeaders, NoCache, sizeof NoCache);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnResponse(DWORD status, LPCWSTR headers, LPCWSTR, LPWSTR* additionalHeaders) override {
    if (additionalHeaders) *additionalHeaders = nullptr;
    connected_ = true;
    status_ = status;
    announcedLength_ = headers ? AnnouncedBodyLength(headers) : std::nullopt;
    headerFields_ = headers && HasHeaderField(headers);
    if (status >= 400) return Fail(DownloadHttpStatusBase + static_cast<int>(status));
    return S_OK;
  }

  // The first reason to stop wins; E_ABORT tells urlmon to stop where it can.
  HRESULT Fail(int reason) {
    if (!failure_) failure_ = reason;
    return E_ABORT;
  }
  // Asks the binding to stop; it reports its end through OnStopBinding.
  void Abort() {
    IBinding* binding = binding_;
    if (!binding) return;
    binding->AddRef();  // OnStopBinding may run inside Abort and drop ours
    binding->Abort();
    binding->Release();
  }

  bool Stopped() const { return stopped_; }
  bool Connected() const { return connected_; }
  int Failure() const { return failure_; }
  HRESULT Result() const { return result_; }
  DWORD Status() const { return status_; }
  std::optional<std::int64_t> AnnouncedLength() const { return announcedLength_; }
  bool HeaderFields() const { return headerFields_; }
  const std::string& Body() const { return body_; }

 private:
  ~BindCallback() {
    if (binding_) binding_->Release();
  }

  const UrlmonDownloadOptions options_;
  std::atomic<ULONG> references_{1};
  IBinding* binding_ = nullptr;
  bool stopped_ = false;
  bool connected_ = false;
  int failure_ = 0;
  int redirects_ = 0;
  HRESULT result_ = S_OK;
  DWORD status_ = 0;
  std::optional<std::int64_t> announcedLength_;
  bool headerFields_ = false;
  std::string body_;
};

// Dispatches whatever is queued for this thread (urlmon's notifications among it).
void PumpMessages() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(message.wParam));  // left for the thread's own loop
      return;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// Waits for messages until `until` at the latest.
void WaitForMessages(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  const DWORD wait = left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), 60'000));
  ::MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

// Runs the binding to its end, aborting it at the first reason to stop or at a
// deadline. Returns false when an aborted binding did not report its end in time.
bool RunBinding(BindCallback& callback, const UrlmonDownloadOptions& options) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point connectDeadline = start + std::min(options.connectTimeout, options.transferTimeout);
  const Clock::time_point transferDeadline = start + options.transferTimeout;
  bool aborted = false;
  Clock::time_point giveUp;
  for (;;) {
    PumpMessages();
    if (callback.Stopped()) return true;
    const Clock::time_point now = Clock::now();
    if (!aborted) {
      const Clock::time_point deadline = callback.Connected() ? transferDeadline : connectDeadline;
      if (now >= deadline) callback.Fail(DownloadTimedOut);
      if (callback.Failure()) {
        aborted = true;
        giveUp = now + AbortGrace;
        callback.Abort();
        continue;
      }
      WaitForMessages(deadline);
    } else {
      if (now >= giveUp) return false;
      WaitForMessages(giveUp);
    }
  }
}

}  // namespace

UrlmonDownloader::UrlmonDownloader(UrlmonDownloadOptions options) : options_(options) {}

int UrlmonDownloader::Download(const std::string& url, DownloadTarget& file) {
  // Not UTF-8: no address (refused below).
  const std::wstring address = winsupport::WideFromUtf8(url).value_or(std::wstring());
  if (!IsWebAddress(address)) return DownloadUrlRefused;
  const UrlmonFunctions* urlmon = Urlmon();
  if (!urlmon) return DownloadNotStarted;
  ComApartment apartment;
  if (!apartment.Usable()) return DownloadNotStarted;

  ComRef<IMoniker> moniker;
  HRESULT hr = urlmon->createUrlMonikerEx(nullptr, address.c_str(), &moniker, URL_MK_UNIFORM);
  if (FAILED(hr) || !moniker) return FAILED(hr) ? static_cast<int>(hr) : DownloadNotStarted;

  const ComRef<BindCallback> callback(new BindCallback(options_));
  ComRef<IBindCtx> context;
  hr = urlmon->createAsyncBindCtx(0, callback.get(), nullptr, &context);
  if (FAILED(hr) || !context) return FAILED(hr) ? static_cast<int>(hr) : DownloadNotStarted;

  ComRef<IStream> stream;  // the body arrives through OnDataAvailable
  hr = moniker->BindToStorage(context.get(), nullptr, IID_IStream, reinterpret_cast<void**>(&stream));
  if (FAILED(hr) && !callback->Stopped() && !callback->Failure()) return static_cast<int>(hr);

  const bool ended = RunBinding(*callback, options_);
  if (callback->Failure()) return callback->Failure();
  if (!ended) return DownloadTimedOut;
  if (FAILED(callback->Result())) return static_cast<int>(callback->Result());
  if (FAILED(hr)) return static_cast<int>(hr);
  const DWORD status = callback->Status();
  if (status >= 400) return DownloadHttpStatusBase + static_cast<int>(status);
  // A redirect still standing at the end is one the HTTP stack did not follow
  // (to a scheme it does not speak, or without a target): its body is no answer.
  if (status >= 300) return DownloadUrlRefused;
  if (status < 200) return DownloadNoHttpStatus;
  // No header field at all: an answer without a status line, which the stack
  // passes on as a 200 of its own making. Every HTTP server says at least
  // something of its answer (a date, a length, a type).
  if (!callback->HeaderFields()) return DownloadNoHttpStatus;
  // A connection closed before the announced end is no complete answer.
  const auto announced = callback->AnnouncedLength();
  if (announced && *announced != static_cast<std::int64_t>(callback->Body().size())) return DownloadBodyCutOff;
  // Created only now, exclusively: whatever stands at the name (a file, a
  // folder, a link or a junction, dangling or not) makes this fail.
  if (!file.Create()) return DownloadFileNotCreated;
  return file.Write(callback->Body().data(), callback->Body().size()) ? 0 : DownloadFileNotWritten;
}

std::unique_ptr<Downloader> MakeSystemDownloader() { return std::make_unique<UrlmonDownloader>(); }
