// Where a local date and time falls in the machine's time zone, as the C library
// knows it (TZ included). Linux only: on Windows the system's zone is not the C
// library's.
#pragma once

#include <cstdint>

#include "clock/localclock.h"

struct LocalMoment {
  enum class Kind {
    Moment,        // usecUtc holds it
    Nonexistent,   // skipped by the zone (the hour lost when daylight saving time begins)
    NotADateTime,  // fields that name no valid date and time of years 1-9999
  };
  Kind kind = Kind::NotADateTime;
  std::int64_t usecUtc = 0;  // microseconds since 1970-01-01 UTC
};

// The moment local fields name. A local time that occurs twice (the hour
// repeated when daylight saving time ends) names the earlier of its two
// moments, the one still in daylight saving time.
LocalMoment LocalMomentOf(const SystemTimeFields& fields);
