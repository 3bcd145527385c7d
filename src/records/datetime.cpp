/*
 * Converts between RFC 3339 texts, the system clock and Timestamp, a count of UTC seconds plus
 * nanoseconds. Parsing walks the text once with a cursor, checks the ranges and then turns the
 * date into a day number; formatting goes the other way, from the day number back to year, month
 * and day. Seconds are rounded down, so the nanoseconds count forward even before 1970. The two
 * public formats differ only in the zone ending.
 */
#include "records/datetime.h"

#include <cstdio>

#include "records/json_messages.h"

namespace corvanta::records {
namespace {

namespace msg = json::msg;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kFirstWritable = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastWritable = 253'402'300'799;   // 9999-12-31T23:59:59Z

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is taken to start on 1 March, which puts the leap day last; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    // Integer division rounds towards zero, so negative years are shifted first: 0000-01-01
    // becomes year -1, era -1, year of era 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days before a month, counted from March, are (153 * n + 2) / 5: April is n = 1 and has 31
    // days before it, May is n = 2 and has 61.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years and 719468 the days from 0000-03-01 to 1970-01-01,
    // which makes the latter day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m, d;
};

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. For 1970-01-01 doe is 135080, yoe is (135080
    // - 92 + 3 - 0) / 365 = 369 and doy is 306, the first of January counted from March.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// m must be 1 to 12, since it indexes the table; run checks the month before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

class DtParser {
public:
    explicit DtParser(std::string_view s) : s_(s) {}

    Result<Timestamp> run() {
        blanks();
        std::int64_t year = 0;
        unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
        if (auto ok = digits(4, year); !ok) return bad(ok.error());
        if (auto ok = literal('-'); !ok) return bad(ok.error());
        if (auto ok = two(month); !ok) return bad(ok.error());
        if (auto ok = literal('-'); !ok) return bad(ok.error());
        if (auto ok = two(day); !ok) return bad(ok.error());
        // Date and time part: "T", "t" or blanks.
        bool sep = blanks();
        if (i_ < s_.size() && (s_[i_] == 'T' || s_[i_] == 't')) {
            ++i_;
            sep = true;
            blanks();
        }
        // Without T or a blank the date may have ended ("2026-01-02" is too short) or run into
        // something else ("2026-01-02x" is invalid).
        if (!sep) return bad(i_ < s_.size() ? msg::kDtInvalid : msg::kDtTooShort);
        if (auto ok = two(hour); !ok) return bad(ok.error());
        if (auto ok = literal(':'); !ok) return bad(ok.error());
        if (auto ok = two(minute); !ok) return bad(ok.error());
        if (auto ok = literal(':'); !ok) return bad(ok.error());
        if (auto ok = two(second); !ok) return bad(ok.error());
        std::uint32_t nanos = 0;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (i_ >= s_.size()) return bad(msg::kDtTooShort);
            if (!is_digit(s_[i_])) return bad(msg::kDtInvalid);
            // Weight of the first fraction digit in nanoseconds: ".12" gives 100'000'000 + 2 *
            // 10'000'000 = 120'000'000.
            std::uint32_t scale = 100'000'000;
            while (i_ < s_.size() && is_digit(s_[i_])) {
                nanos += static_cast<std::uint32_t>(s_[i_] - '0') * scale;  // beyond nine digits scale is 0
                scale /= 10;
                ++i_;
            }
        }
        blanks();
        // The offset is mandatory; a text without one is refused rather than read as UTC.
        if (i_ >= s_.size()) return bad(msg::kDtTooShort);
        std::int64_t offset = 0;
        char c = s_[i_];
        if (c == 'Z' || c == 'z') {
            ++i_;
        } else if (c == 'U' || c == 'u') {
            if (s_.size() - i_ < 3) return bad(msg::kDtTooShort);
            auto lower = [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); };
            if (lower(s_[i_ + 1]) != 't' || lower(s_[i_ + 2]) != 'c') return bad(msg::kDtInvalid);
            i_ += 3;
        } else if (c == '+' || c == '-') {
            ++i_;
            unsigned oh = 0, om = 0;
            if (auto ok = two(oh); !ok) return bad(ok.error());
            blanks();
            if (i_ < s_.size() && s_[i_] == ':') {
                ++i_;
                blanks();
            }
            if (auto ok = two(om); !ok) return bad(ok.error());
            if (oh >= 24 || om >= 60) return bad(msg::kDtOutOfRange);
            offset = (c == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
        } else {
            return bad(msg::kDtInvalid);
        }
        blanks();
        if (i_ < s_.size()) return bad(msg::kDtTooLong);
        // These ranges are tested after the whole text is read, so syntax errors win: month 13
        // with a stray last character reports trailing input. Second 60, a leap second, is
        // refused.
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
            return bad(msg::kDtOutOfRange);
        if (day > days_in_month(year, month)) return bad(msg::kDtImpossible);
        // Local time minus offset is UTC: 12:00:00+03:00 takes off 10800 seconds and gives
        // 09:00:00Z. Near year 0 or 9999 this can leave the range is_writable accepts.
        std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
        return Timestamp{secs, nanos};
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static std::unexpected<Error> bad(std::string_view m) { return fail(std::string(m), ErrorKind::Json); }

    bool blanks() {
        bool any = false;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) {
            ++i_;
            any = true;
        }
        return any;
    }

    std::expected<void, std::string_view> digits(int n, std::int64_t& out) {
        out = 0;
        for (int k = 0; k < n; ++k) {
            if (i_ >= s_.size()) return std::unexpected(msg::kDtTooShort);
            if (!is_digit(s_[i_])) return std::unexpected(msg::kDtInvalid);
            out = out * 10 + (s_[i_] - '0');
            ++i_;
        }
        return {};
    }

    std::expected<void, std::string_view> two(unsigned& out) {
        blanks();
        std::int64_t v = 0;
        auto ok = digits(2, v);
        out = static_cast<unsigned>(v);
        return ok;
    }

    std::expected<void, std::string_view> literal(char c) {
        blanks();
        if (i_ >= s_.size()) return std::unexpected(msg::kDtTooShort);
        if (s_[i_] != c) return std::unexpected(msg::kDtInvalid);
        ++i_;
        return {};
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

std::string format(Timestamp t, std::string_view zone) {
    std::int64_t days = t.seconds / 86400;
    std::int64_t rem = t.seconds % 86400;
    // The remainder can be negative before 1970: -1 second becomes day -1 with 86399 left, thus
    // 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    Civil c = civil_from_days(days);
    char buf[96];
    std::string year;
    if (c.y >= 0 && c.y <= 9999) {
        std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.y));
    } else {
        // Years outside 0 to 9999 get a sign, a form parse_rfc3339 does not read back.
        std::snprintf(buf, sizeof buf, "%c%04lld", c.y < 0 ? '-' : '+',
                      static_cast<long long>(c.y < 0 ? -c.y : c.y));
    }
    year = buf;
    std::snprintf(buf, sizeof buf, "-%02u-%02uT%02lld:%02lld:%02lld", c.m, c.d, static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
    std::string out = year + buf;
    std::uint32_t n = t.nanos % kNanosPerSecond;
    if (n != 0) {
        // The shortest of three, six or nine digits that loses nothing: 120'000'000 gives ".120",
        // 1'500 gives ".000001500".
        if (n % 1'000'000 == 0) std::snprintf(buf, sizeof buf, ".%03u", n / 1'000'000);
        else if (n % 1'000 == 0) std::snprintf(buf, sizeof buf, ".%06u", n / 1'000);
        else std::snprintf(buf, sizeof buf, ".%09u", n);
        out += buf;
    }
    out += zone;
    return out;
}

}  // namespace

Timestamp Timestamp::from(std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    std::int64_t secs = ns / kNanosPerSecond;
    std::int64_t rem = ns % kNanosPerSecond;
    // One nanosecond before 1970 is second -1 plus 999'999'999, because nanos cannot be negative.
    if (rem < 0) {
        rem += kNanosPerSecond;
        --secs;
    }
    return Timestamp{secs, static_cast<std::uint32_t>(rem)};
}

Timestamp Timestamp::now() { return from(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Timestamp::time_point() const {
    using Clock = std::chrono::system_clock;
    using D = Clock::duration;
    // A record may hold any year from 0 to 9999; the clock spans only a few centuries around 1970.
    constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(D::max()).count();
    constexpr auto kMin = std::chrono::duration_cast<std::chrono::seconds>(D::min()).count();
    // kMax and kMin are cut to whole seconds, so the limits themselves are clamped too; adding
    // nanos at the upper one could overflow.
    if (seconds >= kMax) return Clock::time_point::max();
    if (seconds <= kMin) return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<D>(std::chrono::seconds(seconds)) +
                             std::chrono::duration_cast<D>(std::chrono::nanoseconds(nanos)));
}

Result<Timestamp> parse_rfc3339(std::string_view text) { return DtParser(text).run(); }

std::string format_rfc3339_z(Timestamp t) { return format(t, "Z"); }
std::string format_rfc3339_utc_offset(Timestamp t) { return format(t, "+00:00"); }

bool is_writable(Timestamp t) {
    return t.seconds >= kFirstWritable && t.seconds <= kLastWritable && t.nanos < kNanosPerSecond;
}

}  // namespace corvanta::records
