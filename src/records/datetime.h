#pragma once
// UTC instants with nanosecond precision and their RFC 3339 texts. Thread-safe: pure functions.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvanta::records {

struct Timestamp {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;   // 0 ..= 999'999'999

    static Timestamp now();
    static Timestamp from(std::chrono::system_clock::time_point tp);
    // Instants beyond the clock's range give its largest or smallest time point.
    std::chrono::system_clock::time_point time_point() const;

    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Lenient RFC 3339: "T", "t" or blanks between date and time; an optional fraction (digits after
// the ninth ignored); offset Z/z, UTC in any case, or ±HH:MM / ±HHMM under 24 hours; blanks between
// the parts and at the end. The result is in UTC. Failures carry one of the texts
// "input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range", "no possible date and time matching input".
Result<Timestamp> parse_rfc3339(std::string_view text);

// "2026-01-02T03:04:05Z", with ".120" / six / nine fraction digits only when there is a fraction.
std::string format_rfc3339_z(Timestamp t);
// The same ending in "+00:00" (crash marker, diagnostic events, meeting start sent to the server).
std::string format_rfc3339_utc_offset(Timestamp t);

// False for instants the reader would refuse (years outside 0000 to 9999): never write those.
bool is_writable(Timestamp t);

}  // namespace corvanta::records
