/*
 * Turns one parsed request line into a complete Beast response, without touching sockets. Respond
 * picks a route from the target, checks the method and fills the body, while the header fields
 * gather in a HeaderFields list that is applied to the response last, so a response reused on one
 * thread keeps the fields that did not change. Each serving thread has its own ServiceThreadCache,
 * bound to the shared Service by a ServiceThread, holding text rendered at most once a second (the
 * Date value and the answer's time line) and the clock-sync reading. Every answer is counted in
 * counters_, which MetricsText renders as Prometheus text for /metrics.
 */
#include "service.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "productpage.h"

namespace {

namespace http = boost::beast::http;

constexpr std::string_view TextType = "text/plain; charset=UTF-8";

// An answer's header fields, in the order they are sent. A serving thread's
// response keeps its fields from one answer to the next, and Beast allocates
// every field it inserts: ApplyTo keeps the fields that are as they were and
// makes again only those from the first that differs, in order, so that an
// answer like the last (the common case) allocates nothing for its header.
class HeaderFields {
 public:
  // Values are views, not copies: each must stay alive until ApplyTo has run, which holds for
  // literals, the cache's text and length_ below. The twelve slots are checked only by the assert,
  // so in a release build nothing stops a thirteenth field.
  void Add(http::field name, std::string_view value) {
    assert(count_ < fields_.size());
    fields_[count_++] = {name, value};
  }
  // Writes the decimal length into length_; 24 bytes hold the largest std::size_t (20 digits). The
  // field's value points into this object, so it is valid only while this object lives.
  void AddContentLength(std::size_t length) {
    const auto end = std::to_chars(std::begin(length_), std::end(length_), length).ptr;
    Add(http::field::content_length, std::string_view(length_, static_cast<std::size_t>(end - length_)));
  }
  // Example: the last answer on this thread had the same fields except Date, which changes every
  // second. Server matches, Date differs, so Date and every field after it are erased and then
  // inserted again, while Server stays.
  void ApplyTo(Response& out) const {
    auto kept = out.begin();
    std::size_t i = 0;
    // A field is kept only when both name and value match at the same position.
    while (i < count_ && kept != out.end() && kept->name() == fields_[i].name && kept->value() == fields_[i].value) {
      ++i;
      ++kept;
    }
    while (kept != out.end()) kept = out.erase(kept);
    // No name comes twice, so each insert goes at the end.
    for (; i < count_; ++i) out.insert(fields_[i].name, fields_[i].value);
  }

 private:
  struct Field {
    http::field name;
    std::string_view value;
  };
  std::array<Field, 12> fields_{};
  std::size_t count_ = 0;
  char length_[24] = {};
};

void NoCache(HeaderFields& fields) {
  fields.Add(http::field::cache_control, "no-store, no-cache");
  fields.Add(http::field::pragma, "no-cache");
  fields.Add(http::field::expires, "0");
}

// How long a client should wait before asking a server whose clock is not
// synchronized again.
void RetryLater(HeaderFields& fields) {
  NoCache(fields);
  fields.Add(http::field::retry_after, "60");
}

// The status line and the fields every answer begins with; the body emptied.
void Start(Response& out, HeaderFields& fields, int status, std::string_view date, std::string_view contentType,
           bool keepAlive) {
  // The response object is reused from answer to answer, so the last answer's body must not leak
  // into this one.
  out.body().clear();
  // 11 stands for HTTP/1.1.
  out.version(11);
  out.result(static_cast<unsigned>(status));
  fields.Add(http::field::server, "timesync-server");
  fields.Add(http::field::date, date);
  fields.Add(http::field::content_type, contentType);
  // Keep-alive is the HTTP/1.1 default, so only closing needs a field.
  if (!keepAlive) fields.Add(http::field::connection, "close");
}

// Route is also what counters_.Count receives for each answer.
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
  // The query string is ignored for routing; with no '?', find gives npos and substr keeps the
  // whole target.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/do.asp") return AnswerRoute;
  if (path == "/soft/002.htm") return PageRoute;
  if (path == "/health") return HealthRoute;
  if (path == "/metrics") return MetricsRoute;
  return OtherRoute;
}

// floor, not truncation: a time 0.2 s before the epoch gives second -1, not 0, which the
// millisecond digits in Respond depend on.
std::int64_t SecondOf(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Renders the Date value only when the second changes; the view returned points into the cache and
// stays valid until a later second overwrites it.
std::string_view DateOf(std::chrono::system_clock::time_point now, ServiceThreadCache& cache) {
  std::int64_t second = SecondOf(now);
  if (second != cache.dateSecond) {
    std::string date = HttpDate(now);
    std::snprintf(cache.date, sizeof cache.date, "%s", date.c_str());
    cache.dateSecond = second;
  }
  return cache.date;
}

}  // namespace

// answerType_ views a string literal, so it never dangles.
Service::Service(const ServerOptions& options, AnswerTail tail, ClockSyncReader clockSync)
    : options_(options),
      tail_(std::move(tail)),
      clockSync_(std::move(clockSync)),
      answerType_(options.charset == AnswerCharset::Gbk ? "text/plain; charset=GBK" : "text/plain; charset=UTF-8") {}

// Reads the kernel's clock state at most once per second per thread. Resetting syncSecond forces a
// fresh read, and the next answer within the second reuses that reading.
const ClockSync& Service::Sync(std::chrono::system_clock::time_point now, ServiceThreadCache& cache) {
  std::int64_t second = SecondOf(now);
  if (second != cache.syncSecond) {
    cache.sync = clockSync_();
    cache.syncSecond = second;
  }
  return cache.sync;
}

int Service::Respond(const RequestLine& request, std::chrono::system_clock::time_point now,
                     ServiceThreadCache& cache, Response& out) {
  // An unknown method ends the connection through Refuse and is counted as a refusal, not under a
  // route.
  if (request.method == Method::Unknown) {
    Refuse(400, now, cache, out);
    return 400;
  }
  const bool body = request.method != Method::Head;
  const Route route = RouteOf(request.target);
  const std::string_view date = DateOf(now, cache);
  HeaderFields fields;
  // Fields added after simple() returns, such as Allow or the no-cache fields, come after the
  // common ones, so the order stays the same from one answer of a kind to the next.
  auto simple = [&](int status, std::string_view type, std::string_view text) {
    Start(out, fields, status, date, type, request.keepAlive);
    out.body().assign(text);
    return status;
  };

  int status;
  // The route is checked before the method, so a POST to an unknown path gets 404, not 405.
  if (route == OtherRoute) {
    status = simple(404, TextType, "404 Not Found\n");
  } else if (request.method != Method::Get && request.method != Method::Head) {
    status = simple(405, TextType, "405 Method Not Allowed\n");
    fields.Add(http::field::allow, "GET, HEAD");
  } else if (route == AnswerRoute) {
    const ClockSync& sync = Sync(now, cache);
    // Without a synchronized clock, the time is served only with --trust-local-clock.
    if (!sync.synchronized && !options_.trustLocalClock) {
      status = simple(503, TextType, "503 Service Unavailable: this server's clock is not synchronized\n");
      RetryLater(fields);
    } else {
      // Line 1: the local time of the shifted moment; the text of a second is
      // rendered once and reused for every answer within it.
      auto shown = now + options_.shift;
      std::int64_t second = SecondOf(shown);
      if (second != cache.lineSecond) {
        std::time_t t = static_cast<std::time_t>(second);
        std::tm local{};
        // localtime_r uses the process's time zone, which UseTimeZone sets.
        localtime_r(&t, &local);
        std::snprintf(cache.line, sizeof cache.line, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        cache.lineSecond = second;
      }
      Start(out, fields, 200, date, answerType_, request.keepAlive);
      NoCache(fields);
      std::string& text = out.body();
      text += cache.line;
      if (options_.milliseconds) {
        // % keeps the sign of the moment, so a time before the epoch gives a negative remainder.
        // Example: shown is -0.2 s, SecondOf gives -1 and ms -200, raised to 800, so the text
        // shows second -1 plus .800, i.e. -0.2 s.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(shown.time_since_epoch()).count() % 1000;
        if (ms < 0) ms += 1000;
        text += '.';
        // Always three digits: 57 ms gives "057".
        text += static_cast<char>('0' + ms / 100);
        text += static_cast<char>('0' + ms / 10 % 10);
        text += static_cast<char>('0' + ms % 10);
      }
      text += "\r\n";
      text += tail_.bytes;
      status = 200;
    }
  } else if (route == PageRoute) {
    status = simple(200, "text/html; charset=UTF-8", ProductPageHtml);
  } else if (route == HealthRoute) {
    // /health reports the same condition the answer route checks, but says which case applies;
    // only the untrusted, unsynchronized clock gives 503.
    const ClockSync& sync = Sync(now, cache);
    if (sync.synchronized) {
      status = simple(200, TextType, "synchronized\n");
      NoCache(fields);
    } else if (options_.trustLocalClock) {
      status = simple(200, TextType, "unsynchronized, trusted (--trust-local-clock)\n");
      NoCache(fields);
    } else {
      status = simple(503, TextType, "unsynchronized\n");
      RetryLater(fields);
    }
  } else {
    cache.syncSecond = INT64_MIN;  // the current reading, not the second's
    // version=0.0.4 names the Prometheus text exposition format.
    status = simple(200, "text/plain; version=0.0.4; charset=utf-8", MetricsText(Sync(now, cache)));
    NoCache(fields);
  }
  // A HEAD answer announces the length its GET would have, and sends no body.
  fields.AddContentLength(out.body().size());
  // The length was taken from the full body just above, so a HEAD answer announces the length GET
  // would send.
  if (!body) out.body().clear();
  // Applied last: only now are all fields, Content-Length included, known.
  fields.ApplyTo(out);
  counters_.Count(route, status);
  return status;
}

// Has an empty body and Content-Length 0, and is counted under OtherRoute with status 200.
int Service::AnswerOptions(bool keepAlive, std::chrono::system_clock::time_point now, ServiceThreadCache& cache,
                           Response& out) {
  HeaderFields fields;
  Start(out, fields, 200, DateOf(now, cache), TextType, keepAlive);
  fields.Add(http::field::allow, "GET, HEAD");
  fields.AddContentLength(0);
  fields.ApplyTo(out);
  counters_.Count(OtherRoute, 200);
  return 200;
}

// The body is the status number, a space and Beast's reason phrase for it. keepAlive is false, so
// every refusal carries "Connection: close".
void Service::Refuse(int status, std::chrono::system_clock::time_point now, ServiceThreadCache& cache,
                     Response& out) {
  HeaderFields fields;
  Start(out, fields, status, DateOf(now, cache), TextType, false);
  std::string& text = out.body();
  text += std::to_string(status);
  text += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  text.append(reason.data(), reason.size());
  text += '\n';
  fields.AddContentLength(text.size());
  fields.ApplyTo(out);
  counters_.CountRefused(status);
}

namespace {

// Pairs the shared Service with one thread's cache; it holds the Service by reference, so the
// Service must outlive every ServiceThread.
class ServiceThread final : public ThreadResponder {
 public:
  explicit ServiceThread(Service& service) : service_(service) {}
  int Respond(const RequestLine& request, std::chrono::system_clock::time_point now, Response& out) override {
    return service_.Respond(request, now, cache_, out);
  }
  int AnswerOptions(bool keepAlive, std::chrono::system_clock::time_point now, Response& out) override {
    return service_.AnswerOptions(keepAlive, now, cache_, out);
  }
  void Refuse(int status, std::chrono::system_clock::time_point now, Response& out) override {
    service_.Refuse(status, now, cache_, out);
  }

 private:
  Service& service_;
  ServiceThreadCache cache_;
};

}  // namespace

// Each call makes a new, empty cache, so each serving thread should make its own.
std::unique_ptr<ThreadResponder> Service::ForThread() { return std::make_unique<ServiceThread>(*this); }

// Until this is called logDropped_ is empty, and /metrics reports 0 dropped lines.
void Service::CountLogDropsWith(std::function<std::uint64_t()> dropped) { logDropped_ = std::move(dropped); }

// Builds the whole text on each call. Counters are loaded one at a time with relaxed order, so the
// series are not a consistent snapshot of one moment.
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
  // std::to_string prints a double with six decimals, e.g. 1500 µs becomes "0.001500".
  auto value = [&out](std::string_view series, auto number) {
    out += series;
    out += ' ';
    out += std::to_string(number);
    out += '\n';
  };
  // Every series from the start, zeros included, so that a rate over the first
  // increment is not lost.
  metric("timesync_requests_total", "counter", "Requests answered, by path and status.");
  // Writes every path and status pair, including those never seen, as a full grid.
  for (std::size_t p = 0; p < ServiceCounters::Paths.size(); ++p)
    for (std::size_t s = 0; s < ServiceCounters::Statuses.size(); ++s)
      value("timesync_requests_total{path=\"" + std::string(ServiceCounters::Paths[p]) + "\",status=\"" +
                std::to_string(ServiceCounters::Statuses[s]) + "\"}",
            counters_.requests[p][s].load(std::memory_order_relaxed));
  metric("timesync_requests_refused_total", "counter",
         "Requests that could not be read as one (malformed, too large, too slow), by the status they were told.");
  for (std::size_t s = 0; s < ServiceCounters::RefusedStatuses.size(); ++s)
    value("timesync_requests_refused_total{status=\"" + std::to_string(ServiceCounters::RefusedStatuses[s]) + "\"}",
          counters_.refused[s].load(std::memory_order_relaxed));
  metric("timesync_open_connections", "gauge", "Connections open now.");
  value("timesync_open_connections", counters_.openConnections.load(std::memory_order_relaxed));
  metric("timesync_connections_refused_total", "counter", "Connections closed at once, by the cap they met.");
  value("timesync_connections_refused_total{reason=\"max-connections\"}",
        counters_.refusedOverTotal.load(std::memory_order_relaxed));
  value("timesync_connections_refused_total{reason=\"max-connections-per-address\"}",
        counters_.refusedPerAddress.load(std::memory_order_relaxed));
  value("timesync_connections_refused_total{reason=\"max-tls-connections\"}",
        counters_.refusedTls.load(std::memory_order_relaxed));
  metric("timesync_connections_timed_out_total", "counter", "Connections closed by a deadline.");
  value("timesync_connections_timed_out_total", counters_.timedOut.load(std::memory_order_relaxed));
  metric("timesync_log_lines_dropped_total", "counter", "Request log lines dropped while standard output was slow.");
  value("timesync_log_lines_dropped_total", logDropped_ ? logDropped_() : 0);
  metric("timesync_clock_synchronized", "gauge", "1 when the kernel reports this machine's clock synchronized.");
  value("timesync_clock_synchronized", sync.synchronized ? 1 : 0);
  metric("timesync_clock_trusted", "gauge", "1 when the time is served whatever the clock's state (--trust-local-clock).");
  value("timesync_clock_trusted", options_.trustLocalClock ? 1 : 0);
  metric("timesync_clock_estimated_error_seconds", "gauge", "The kernel's estimated error of this machine's clock.");
  value("timesync_clock_estimated_error_seconds", static_cast<double>(sync.estimatedErrorUs) / 1e6);
  metric("timesync_clock_maximum_error_seconds", "gauge", "The kernel's maximum error of this machine's clock.");
  value("timesync_clock_maximum_error_seconds", static_cast<double>(sync.maximumErrorUs) / 1e6);
  // The Roughtime series appear only when Roughtime is enabled.
  if (options_.roughtime.enabled()) {
    const RoughtimeCounters& r = counters_.roughtime;
    auto load = [](const auto& counter) { return counter.load(std::memory_order_relaxed); };
    metric("timesync_roughtime_answers_total", "counter", "Roughtime answers sent, by transport.");
    for (std::size_t t = 0; t < RoughtimeCounters::Transports.size(); ++t)
      value("timesync_roughtime_answers_total{transport=\"" + std::string(RoughtimeCounters::Transports[t]) + "\"}",
            load(r.answers[t]));
    metric("timesync_roughtime_ignored_total", "counter", "Roughtime requests left unanswered, by reason.");
    for (std::size_t k = 0; k < RoughtimeCounters::Reasons.size(); ++k)
      value("timesync_roughtime_ignored_total{reason=\"" + std::string(RoughtimeCounters::Reasons[k]) + "\"}",
            load(r.ignored[k]));
    metric("timesync_roughtime_batch_size", "histogram", "Roughtime requests answered under one signed root.");
    std::uint64_t cumulative = 0;
    // Runs one step past the bounds for the +Inf bucket, and each bucket reports the running
    // total. Example: bounds 1 and 4 with bucket counts 3, 2 and 1 give le="1" 3, le="4" 5 and
    // le="+Inf" 6.
    for (std::size_t b = 0; b <= RoughtimeCounters::BatchBounds.size(); ++b) {
      cumulative += load(r.batchBuckets[b]);
      value("timesync_roughtime_batch_size_bucket{le=\"" +
                (b < RoughtimeCounters::BatchBounds.size() ? std::to_string(RoughtimeCounters::BatchBounds[b])
                                                           : std::string("+Inf")) +
                "\"}",
            cumulative);
    }
    value("timesync_roughtime_batch_size_sum", load(r.batchSum));
    value("timesync_roughtime_batch_size_count", load(r.batchCount));
    metric("timesync_roughtime_delegation_expiry_seconds", "gauge",
           "MAXT of the online key's delegation, seconds since 1970 (renewed when half of it is spent).");
    value("timesync_roughtime_delegation_expiry_seconds", load(r.delegationExpiry));
    metric("timesync_roughtime_open_connections", "gauge", "Roughtime TCP connections open now.");
    value("timesync_roughtime_open_connections", load(r.openConnections));
    metric("timesync_roughtime_connections_refused_total", "counter",
           "Roughtime TCP connections closed at once (--roughtime-max-connections, --max-connections-per-address).");
    value("timesync_roughtime_connections_refused_total", load(r.refusedConnections));
    metric("timesync_roughtime_connections_timed_out_total", "counter", "Roughtime TCP connections closed by a deadline.");
    value("timesync_roughtime_connections_timed_out_total", load(r.timedOut));
  }
  return out;
}
