// The OS clock of every test and of the recording build: it sets nothing. It
// records what it is handed (the fields, the moment they were taken) and the
// broadcasts, in order, and answers as it is told.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "clock/localclock.h"

// What happened, in order, across the host and the clock ("wait", "set", "done", "box").
using EventLog = std::vector<std::string>;

struct RecordingClock : OsClock {
  SetClockResult answer{SetClockOutcome::Set, {}};
  // When given, answers in place of `answer`, after the set is recorded; it may
  // throw, as a backend may.
  std::function<SetClockResult(const SystemTimeFields&, ClockMoment)> respond;
  // When given, runs at each broadcast once it is counted; it may throw.
  std::function<void()> onBroadcast;
  // "set" at each set, and "broadcast" at each broadcast when logBroadcasts.
  EventLog* events = nullptr;
  bool logBroadcasts = false;
  std::vector<SystemTimeFields> sets;
  std::vector<ClockMoment> takenAt;
  int broadcasts = 0;

  SetClockResult SetLocalTime(const SystemTimeFields& fields, ClockMoment taken) override {
    if (events) events->push_back("set");
    sets.push_back(fields);
    takenAt.push_back(taken);
    return respond ? respond(fields, taken) : answer;
  }
  void BroadcastTimeChange() override {
    if (events && logBroadcasts) events->push_back("broadcast");
    ++broadcasts;
    if (onBroadcast) onBroadcast();
  }
};
