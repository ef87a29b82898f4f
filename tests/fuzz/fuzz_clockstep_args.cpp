// The clock step's command line as the step reads it. The input: the counter
// at the step's start, its frequency and the counter at the change (8 bytes
// each, little-endian), then the command line in 16-bit units, little-endian,
// as Windows hands it over.
// Whatever the text, a step that accepts it must have read exactly what the
// program would write for the time and counter it took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clock/clockstepargs.h"

namespace {

std::int64_t Int64At(const std::uint8_t* data) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | data[i];
  return static_cast<std::int64_t>(value);
}

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  const std::int64_t counterNow = Int64At(data), frequency = Int64At(data + 8), atChange = Int64At(data + 16);
  std::wstring commandLine;
  for (std::size_t i = 24; i + 1 < size; i += 2) {
    commandLine += static_cast<wchar_t>(data[i] | data[i + 1] << 8);
  }

  const std::wstring_view arguments = ArgumentsOf(commandLine);
  Require(arguments.size() <= commandLine.size());
  Require(std::wstring_view(commandLine).ends_with(arguments));
  Require(IsClockStepCommandLine(commandLine) == !arguments.empty());

  const ClockStepParse parse = ParseClockStepArguments(arguments, counterNow, frequency);
  if (parse.status == ClockStepSet) {
    const ClockStepRequest& r = parse.request;
    Require(ClockStepArgument(r.fields, r.counter) == arguments);
    Require(r.fields.wYear >= 1601 && r.fields.wYear <= 9999 && r.fields.wMonth >= 1 && r.fields.wMonth <= 12 &&
            r.fields.wDay >= 1 && r.fields.wDay <= 31 && r.fields.wHour <= 23 && r.fields.wMinute <= 59 &&
            r.fields.wSecond <= 59 && r.fields.wMilliseconds <= 999 && r.fields.wDayOfWeek == 0);
    Require(r.counter >= 0 && r.counter <= counterNow && frequency > 0 &&
            (counterNow - r.counter) / frequency < 86400);
  } else {
    Require(parse.status == ClockStepMalformed || parse.status == ClockStepOutOfRange ||
            parse.status == ClockStepFromTheFuture || parse.status == ClockStepStale);
  }

  // The limit: never in time for a change before the start or without a
  // frequency; always at the start itself.
  const bool inTime = WithinClockStepApplyLimit(counterNow, atChange, frequency);
  if (atChange < counterNow || frequency <= 0) Require(!inTime);
  if (atChange == counterNow && frequency > 0) Require(inTime);
  return 0;
}
