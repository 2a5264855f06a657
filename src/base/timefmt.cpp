/*
 * Formats system_clock times as RFC 3339 strings and parses them back, plus strftime output and
 * raw nanosecond counts. Split turns a time into broken-down fields, nanoseconds and a zone
 * offset, which Format assembles into text. ParseRFC3339 checks the fixed layout by hand and
 * computes the instant with chrono civil-date arithmetic.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace vantor::base {
namespace {

struct Parts {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

Parts Split(SysTime t, bool utc) {
  Parts p;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so negative times are corrected below: -1.5 s gives secs -1
  // and rem -500000000, fixed to secs -2 and rem 500000000.
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long rem = static_cast<long>(ns % 1000000000);
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  p.nanos = rem;
  if (utc) {
    gmtime_r(&secs, &p.tm);
  } else {
    localtime_r(&secs, &p.tm);
    // In UTC mode the offset stays zero.
    p.offset = p.tm.tm_gmtoff;
  }
  return p;
}

std::string Format(SysTime t, bool utc, bool nano) {
  Parts p = Split(t, utc);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                  p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (nano && p.nanos != 0) {
    // Nanos 120000000 print as "120000000" and trim to "12".
    std::string frac = fmt::format("{:09d}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // Local time at a zero offset prints "Z" too.
  if (p.offset == 0) {
    out += "Z";
  } else {
    long off = p.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -19800 seconds prints "-05:30"; leftover seconds below a minute are dropped.
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // A range running past the end fails before any character is read.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(SysTime t) { return Format(t, false, false); }
std::string FormatRFC3339Nano(SysTime t) { return Format(t, false, true); }
std::string FormatRFC3339UTC(SysTime t) { return Format(t, true, false); }
std::string FormatRFC3339NanoUTC(SysTime t) { return Format(t, true, true); }

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Twenty characters is the shortest form: nineteen for date and time plus "Z".
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    // Digits past the ninth are consumed but ignored, truncating the fraction.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Pads to nanoseconds, e.g. ".5" becomes 500000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only the ±hh:mm form is accepted; the pos + 3 test keeps s[pos + 3] in range.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // A seconds value of 60 passes and, through the arithmetic below, lands in the next minute.
  if (pos != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  // Civil-date arithmetic rather than timegm(3): glibc's timegm loads the local time zone on
  // first use, a file read every short-lived client would pay for a UTC conversion. A day past
  // the month's end rolls over into the next month, as timegm does.
  using namespace std::chrono;
  // 2023-02-30 is built as February 1 plus 29 days, giving March 2.
  sys_days day = sys_days(year_month_day(year(y), month(mo), std::chrono::day(1))) + days(d - 1);
  auto at = day + hours(h) + minutes(mi) + seconds(se) - seconds(offset) + nanoseconds(nanos);
  return SysTime(duration_cast<SysTime::duration>(at.time_since_epoch()));
}

std::string FormatLocal(SysTime t, const char* strftime_fmt) {
  Parts p = Split(t, false);
  char buf[128];
  // strftime returns 0 when the result does not fit in 128 bytes, which yields an empty string.
  size_t n = std::strftime(buf, sizeof buf, strftime_fmt, &p.tm);
  return std::string(buf, n);
}

int64_t UnixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace vantor::base
