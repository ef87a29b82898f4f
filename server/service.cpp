#include "service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "productpage.h"

namespace {

constexpr std::string_view TextType = "text/plain; charset=UTF-8";
constexpr std::string_view NoCache = "Cache-Control: no-store, no-cache\r\nPragma: no-cache\r\nExpires: 0\r\n";
// How long a client should wait before asking a server whose clock is not
// synchronized again.
constexpr std::string_view RetryAfter = "Retry-After: 60\r\n";

enum Route : std::size_t { AnswerRoute, PageRoute, HealthRoute, MetricsRoute, OtherRoute };

Route RouteOf(std::string_view target) {
  // The absolute form ("http://host/do.asp") names the same resource.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), target.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/do.asp") return AnswerRoute;
  if (path == "/soft/002.htm") return PageRoute;
  if (path == "/health") return HealthRoute;
  if (path == "/metrics") return MetricsRoute;
  return OtherRoute;
}

void AppendNumber(std::string& out, std::uint64_t value) {
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

std::int64_t SecondOf(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string_view DateOf(std::chrono::system_clock::time_point now, ServiceThreadCache& cache) {
  std::int64_t second = SecondOf(now);
  if (second != cache.date_second) {
    std::string date = HttpDate(now);
    std::snprintf(cache.date, sizeof cache.date, "%s", date.c_str());
    cache.date_second = second;
  }
  return cache.date;
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

void ServiceCounters::Count(std::size_t path, int status) {
  for (std::size_t k = 0; k < Statuses.size(); ++k)
    if (Statuses[k] == status) {
      requests[path][k].fetch_add(1, std::memory_order_relaxed);
      return;
    }
}

Service::Service(const ServerOptions& options, AnswerTail tail, ClockSyncReader clock_sync)
    : options_(options),
      tail_(std::move(tail)),
      clock_sync_(std::move(clock_sync)),
      answer_type_(options.charset == AnswerCharset::Gbk ? "text/plain; charset=GBK" : "text/plain; charset=UTF-8") {}

const ClockSync& Service::Sync(std::chrono::system_clock::time_point now, ServiceThreadCache& cache) {
  std::int64_t second = SecondOf(now);
  if (second != cache.sync_second) {
    cache.sync = clock_sync_();
    cache.sync_second = second;
  }
  return cache.sync;
}

void Service::Head(std::string& out, int status, std::string_view date, std::string_view content_type,
                   std::size_t length, bool keep_alive, std::string_view extra) {
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\nServer: timesync-server\r\nDate: ";
  out += date;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: ";
  AppendNumber(out, length);
  out += "\r\n";
  out += extra;
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
}

int Service::Respond(const RequestLine& request, std::chrono::system_clock::time_point now,
                     ServiceThreadCache& cache, std::string& out) {
  if (request.method == Method::Unknown) {
    RespondError(400, now, cache, out);
    counters_.Count(OtherRoute, 400);
    return 400;
  }
  const bool body = request.method != Method::Head;
  const Route route = RouteOf(request.target);
  const std::string_view date = DateOf(now, cache);
  auto simple = [&](int status, std::string_view type, std::string_view text, std::string_view extra) {
    Head(out, status, date, type, text.size(), request.keep_alive, extra);
    if (body) out += text;
    return status;
  };

  int status;
  if (route == OtherRoute) {
    status = simple(404, TextType, "404 Not Found\n", "");
  } else if (request.method != Method::Get && request.method != Method::Head) {
    status = simple(405, TextType, "405 Method Not Allowed\n", "Allow: GET, HEAD\r\n");
  } else if (route == AnswerRoute) {
    const ClockSync& sync = Sync(now, cache);
    if (!sync.synchronized && !options_.trust_local_clock) {
      status = simple(503, TextType, "503 Service Unavailable: this server's clock is not synchronized\n",
                      std::string(NoCache) + std::string(RetryAfter));
    } else {
      // Line 1: the local time of the shifted moment; the text of a second is
      // rendered once and reused for every answer within it.
      auto shown = now + options_.shift;
      std::int64_t second = SecondOf(shown);
      if (second != cache.line_second) {
        std::time_t t = static_cast<std::time_t>(second);
        std::tm local{};
        localtime_r(&t, &local);
        std::snprintf(cache.line, sizeof cache.line, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        cache.line_second = second;
      }
      std::string_view line = cache.line;
      char millis[8] = {};
      if (options_.milliseconds) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(shown.time_since_epoch()).count() % 1000;
        if (ms < 0) ms += 1000;
        millis[0] = '.';
        millis[1] = static_cast<char>('0' + ms / 100);
        millis[2] = static_cast<char>('0' + ms / 10 % 10);
        millis[3] = static_cast<char>('0' + ms % 10);
      }
      std::string_view fraction(millis, options_.milliseconds ? 4 : 0);
      Head(out, 200, date, answer_type_, line.size() + fraction.size() + 2 + tail_.bytes.size(), request.keep_alive,
           NoCache);
      if (body) {
        out += line;
        out += fraction;
        out += "\r\n";
        out += tail_.bytes;
      }
      status = 200;
    }
  } else if (route == PageRoute) {
    status = simple(200, "text/html; charset=UTF-8", ProductPageHtml, "");
  } else if (route == HealthRoute) {
    const ClockSync& sync = Sync(now, cache);
    if (sync.synchronized)
      status = simple(200, TextType, "synchronized\n", NoCache);
    else if (options_.trust_local_clock)
      status = simple(200, TextType, "unsynchronized, trusted (--trust-local-clock)\n", NoCache);
    else
      status = simple(503, TextType, "unsynchronized\n", std::string(NoCache) + std::string(RetryAfter));
  } else {
    cache.sync_second = INT64_MIN;  // the current reading, not the second's
    std::string text = MetricsText(Sync(now, cache));
    status = simple(200, "text/plain; version=0.0.4; charset=utf-8", text, NoCache);
  }
  counters_.Count(route, status);
  return status;
}

void Service::RespondError(int status, std::chrono::system_clock::time_point now, ServiceThreadCache& cache,
                           std::string& out) {
  std::string text = std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\n";
  Head(out, status, DateOf(now, cache), TextType, text.size(), false, "");
  out += text;
}

void Service::CountLogDropsWith(std::function<std::uint64_t()> dropped) { log_dropped_ = std::move(dropped); }

std::string Service::MetricsText(const ClockSync& sync) {
  std::string out;
  auto metric = [&out](std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  };
  auto value = [&out](std::string_view series, auto number) {
    out += series;
    out += ' ';
    out += std::to_string(number);
    out += '\n';
  };
  metric("timesync_requests_total", "counter", "Requests answered, by path and status.");
  for (std::size_t p = 0; p < ServiceCounters::Paths.size(); ++p)
    for (std::size_t s = 0; s < ServiceCounters::Statuses.size(); ++s) {
      std::uint64_t n = counters_.requests[p][s].load(std::memory_order_relaxed);
      if (n == 0) continue;
      value("timesync_requests_total{path=\"" + std::string(ServiceCounters::Paths[p]) + "\",status=\"" +
                std::to_string(ServiceCounters::Statuses[s]) + "\"}",
            n);
    }
  metric("timesync_open_connections", "gauge", "Connections open now.");
  value("timesync_open_connections", counters_.open_connections.load(std::memory_order_relaxed));
  metric("timesync_connections_refused_total", "counter", "Connections closed at once, by the cap they met.");
  value("timesync_connections_refused_total{reason=\"max-connections\"}",
        counters_.refused_over_total.load(std::memory_order_relaxed));
  value("timesync_connections_refused_total{reason=\"max-connections-per-address\"}",
        counters_.refused_per_address.load(std::memory_order_relaxed));
  metric("timesync_connections_timed_out_total", "counter", "Connections closed by a deadline.");
  value("timesync_connections_timed_out_total", counters_.timed_out.load(std::memory_order_relaxed));
  metric("timesync_log_lines_dropped_total", "counter", "Request log lines dropped while standard output was slow.");
  value("timesync_log_lines_dropped_total", log_dropped_ ? log_dropped_() : 0);
  metric("timesync_clock_synchronized", "gauge", "1 when the kernel reports this machine's clock synchronized.");
  value("timesync_clock_synchronized", sync.synchronized ? 1 : 0);
  metric("timesync_clock_trusted", "gauge", "1 when the time is served whatever the clock's state (--trust-local-clock).");
  value("timesync_clock_trusted", options_.trust_local_clock ? 1 : 0);
  metric("timesync_clock_estimated_error_seconds", "gauge", "The kernel's estimated error of this machine's clock.");
  value("timesync_clock_estimated_error_seconds", static_cast<double>(sync.estimated_error_us) / 1e6);
  metric("timesync_clock_maximum_error_seconds", "gauge", "The kernel's maximum error of this machine's clock.");
  value("timesync_clock_maximum_error_seconds", static_cast<double>(sync.maximum_error_us) / 1e6);
  return out;
}
