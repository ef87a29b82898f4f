// What the connection layer asks of whatever answers the requests: the answer
// to a request it has read, or to one it could not read. The connection layer
// includes this and never service.h, so that a change of what is answered
// rebuilds only the service.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "servercounters.h"

enum class Method { Get, Head, OtherKnown, Unknown };

struct RequestLine {
  Method method = Method::Get;
  std::string_view target;  // as sent, query included
  bool keepAlive = true;   // false: the answer says "Connection: close"
};

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// One serving thread's answerer: what it keeps between answers (rendered dates,
// the clock's state) is that thread's alone.
class ThreadResponder {
 public:
  virtual ~ThreadResponder() = default;
  // The answer to `request` put in `out`; returns the status. `now` is the
  // moment it is answered.
  virtual int Respond(const RequestLine& request, std::chrono::system_clock::time_point now, Response& out) = 0;
  // The answer to "OPTIONS *".
  virtual int AnswerOptions(bool keepAlive, std::chrono::system_clock::time_point now, Response& out) = 0;
  // The answer to a request that could not be read (one of
  // ServiceCounters::RefusedStatuses); always with "Connection: close".
  virtual void Refuse(int status, std::chrono::system_clock::time_point now, Response& out) = 0;
};

class Responder {
 public:
  virtual std::unique_ptr<ThreadResponder> ForThread() = 0;
  virtual ServiceCounters& counters() = 0;

 protected:
  ~Responder() = default;
};
