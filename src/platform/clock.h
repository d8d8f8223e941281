// Local wall-clock time, behind a seam so that tests can fix it.
#pragma once

#include <functional>

namespace tavrel {

struct LocalTime {
  int year = 0;    // four digits
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
};

using Clock = std::function<LocalTime()>;

// Returns the current local time (localtime_r).
LocalTime SystemLocalTime();

}  // namespace tavrel
