// Whether the service time can be trusted, judged against the signed answers of
// the configured Roughtime servers. Portable and pure: the query itself (the
// nonce, the socket) is the platform's, in timeservice/.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "roughtime/roughtime.h"

namespace roughtime {

// One configured server's part of a measurement.
struct Measurement {
  enum class Outcome {
    Valid,         // an answer that passed every check
    NoAnswer,      // nothing came in time, over UDP or TCP
    FailedChecks,  // answers came, none passed (ResponseFault in fault)
  };
  Outcome outcome = Outcome::NoAnswer;
  ResponseFault fault = ResponseFault::Malformed;
  VerifiedTime time;
  // The system clock (UTC, seconds since 1970, with fraction) halfway between
  // sending the request and receiving the answer, and the round trip in seconds.
  double systemAtMidpoint = 0;
  double roundTrip = 0;
};

struct Verdict {
  enum class Kind {
    NotConfigured,  // no server configured: the service time stands as it is
    Trusted,        // every server answered validly and agrees with it
    Contradicted,   // a valid answer differs from it (seconds in difference)
    NoAnswer,       // a server gave no answer in time
    FailedChecks,   // a server's answer failed its checks, or the answers break causal order
  };
  Kind kind = Kind::NotConfigured;
  std::int64_t difference = 0;  // whole seconds the service time is ahead (+) or behind (-)
};

// The service time is trusted when, for every measurement, it lies within
// MIDP ± (RADI + the round trip + 1 s). serviceAhead is how far the service
// time is ahead of the local clock, in seconds, at the moment of the
// measurement; each measurement's MIDP is compared with the system clock at its
// midpoint, so the machine's time zone cancels out. The measurements come in the
// order they were made (chained): any pair out of causal order fails.
Verdict JudgeServiceTime(double serviceAhead, const std::vector<Measurement>& measurements);

}  // namespace roughtime
