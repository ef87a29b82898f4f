#include "roughtime/trust.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace roughtime {

namespace {
// 2^53 s: far beyond any clock, and exact as a double.
constexpr double MaxDifference = 9007199254740992.0;
}  // namespace

Verdict JudgeServiceTime(double serviceAhead, const std::vector<Measurement>& measurements) {
  Verdict verdict;
  if (measurements.empty()) return verdict;  // NotConfigured

  // Any server without a valid answer: the time is not confirmed.
  for (const Measurement& m : measurements) {
    if (m.outcome == Measurement::Outcome::NoAnswer) {
      verdict.kind = Verdict::Kind::NoAnswer;
      return verdict;
    }
  }
  for (const Measurement& m : measurements) {
    if (m.outcome != Measurement::Outcome::Valid) {
      verdict.kind = Verdict::Kind::FailedChecks;
      return verdict;
    }
  }
  // A value that is not a finite number fails every comparison below, and so
  // would pass as agreement: nothing is confirmed with one.
  bool finite = std::isfinite(serviceAhead);
  for (const Measurement& m : measurements)
    finite = finite && std::isfinite(m.systemAtMidpoint) && std::isfinite(m.roundTrip);
  if (!finite) {
    verdict.kind = Verdict::Kind::FailedChecks;
    return verdict;
  }

  // Causal order: an answer received later cannot name an interval wholly
  // before one received earlier (MIDP_i - RADI_i <= MIDP_j + RADI_j for i
  // before j). Each is compared on its own server's timeline, which here is the
  // same real time.
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    for (std::size_t j = i + 1; j < measurements.size(); ++j) {
      const VerifiedTime& a = measurements[i].time;
      const VerifiedTime& b = measurements[j].time;
      const long double earliestA = static_cast<long double>(a.midpoint) - a.radius;
      const long double latestB = static_cast<long double>(b.midpoint) + b.radius;
      if (earliestA > latestB) {
        verdict.kind = Verdict::Kind::FailedChecks;
        return verdict;
      }
    }
  }

  // The service time against each signed time, both as offsets from the
  // machine's own clock at the same moment.
  double worst = 0;
  for (const Measurement& m : measurements) {
    const double signedAhead = static_cast<double>(m.time.midpoint) - m.systemAtMidpoint;
    const double difference = serviceAhead - signedAhead;
    const double allowed = static_cast<double>(m.time.radius) + m.roundTrip + 1.0;
    if (std::fabs(difference) > allowed && std::fabs(difference) > std::fabs(worst)) worst = difference;
  }
  if (worst != 0) {
    verdict.kind = Verdict::Kind::Contradicted;
    // Reported in whole seconds, bounded so that it and its magnitude fit an
    // int64 (a signed MIDP may be anywhere in the uint64 range).
    verdict.difference = static_cast<std::int64_t>(std::llround(std::clamp(worst, -MaxDifference, MaxDifference)));
    return verdict;
  }
  verdict.kind = Verdict::Kind::Trusted;
  return verdict;
}

}  // namespace roughtime
