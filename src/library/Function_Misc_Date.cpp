// The date built-ins of the Function_Misc family. A date-time is a double
// counting days since 30 December 1899 00:00 UTC, the time of day as the
// fraction (1 January 1970 00:00 UTC is 25569). Values stand for UTC instants;
// the time-zone switch decides whether they are taken apart and built in the
// machine's local time or in UTC. The date_inc built-ins always work in UTC.
//
// The C library's reentrant forms are used (gmtime_r, localtime_r,
// strftime_l) and the process locale is never touched: the texts come from the
// environment's locale object.
#include "library/Function_Math.h"
#include "library/Function_Math_Text.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"

namespace {

// True selects the machine's local time for taking dates apart and for date_create_datetime, false
// selects UTC; date_set_timezone stores true only for zone 0, and Date_SetLocalTimeZone writes it
// directly.
bool g_dateLocal = true;

// Day number of 1 January 1970 00:00 UTC on the day count the date values use; every conversion to
// or from seconds measures its distance from this value.
constexpr double kUnixEpochDays = 25569.0;
// Non-leap month lengths indexed by zero-based month; MonthLength puts 29 in place of February's
// 28 in leap years.
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Gregorian rule: 2024 and 2000 are leap, 1900 is not; because C++ % truncates toward zero,
// negative multiples such as -400 also test as leap.
bool IsLeap(int64_t year)
{
    return year % 4 == 0 && (year % 400 == 0 || year % 100 != 0);
}

// month0 must be 0..11 because it indexes kMonthDays unchecked; date_valid_datetime reaches this
// only after its month test passes, through && short-circuiting.
int MonthLength(int64_t year, int month0)
{
    return month0 == 1 && IsLeap(year) ? 29 : kMonthDays[month0];
}

// Seconds since 1970 of a date-time, always from its distance to 25569 (a
// value close to the epoch is no special case); false when the value has no
// second in the time type's range.
bool DateToSeconds(double d, time_t* out)
{
    // Example: d = 25570.5 gives 1.5 days, so 129600 seconds; trunc rounds toward zero, so a value
    // a fraction of a second before the epoch gives 0 rather than -1.
    const double seconds = std::trunc((d - kUnixEpochDays) * 86400.0);
    // The negated test also rejects NaN, for which every comparison is false, and infinities; 9e18
    // stays below the int64 limit of about 9.22e18, so the cast that follows does not overflow a
    // 64-bit time_t.
    if (!(std::fabs(seconds) < 9.0e18))
        return false;
    *out = static_cast<time_t>(seconds);
    return true;
}

// Example: s = 0 gives 25569 + 0.5/86400; DateToSeconds later measures about 0.5 seconds past the
// epoch and truncates it back to 0.
double SecondsToDate(double s)
{
    // The half second keeps a value built from whole seconds from falling
    // just below its second when taken apart again.
    return (s + 0.5) / 86400.0 + kUnixEpochDays;
}

// Takes the date apart in the selected zone (or always in UTC).
bool BreakDown(double d, struct tm* out, bool utc)
{
    // Fails when the seconds are out of range or when gmtime_r/localtime_r return null.
    time_t s;
    if (!DateToSeconds(d, &s))
        return false;
    // utc forces UTC regardless of the switch; only the date_inc family passes true.
    const bool local = g_dateLocal && !utc;
    return (local ? localtime_r(&s, out) : gmtime_r(&s, out)) != nullptr;
}

// 1-based day of the year from the month lengths and the day of the month.
int64_t DayOfYear(const struct tm& t)
{
    // Computed from the month lengths instead of being read from tm_yday, and 1-based. Example: 1
    // March 2024 gives 31 + 29 + 1 = 61; the m < 12 bound keeps an out-of-range tm_mon from
    // indexing past kMonthDays.
    const int64_t year = static_cast<int64_t>(t.tm_year) + 1900;
    int64_t n = t.tm_mday;
    for (int m = 0; m < t.tm_mon && m < 12; ++m)
        n += MonthLength(year, m);
    return n;
}

// d == d is false only for NaN, which gives 0; values at or beyond the int32 limits clamp to them,
// and everything else truncates toward zero, so -1.5 gives -1.
int32_t TruncateToInt32Safe(double d)
{
    if (!(d == d))
        return 0;
    if (d >= 2147483647.0)
        return INT32_MAX;
    if (d <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(d);
}

int Compare(double a, double b)
{
    // Gives -1, 0 or 1; a NaN on either side gives 0 because neither comparison holds.
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

int64_t Library_SystemSeconds()
{
    // A clock hook, when set, replaces the C library's time; date_current_datetime and
    // date_is_today both read "now" through this function.
    if (g_LibraryClock.systemSeconds != nullptr)
        return g_LibraryClock.systemSeconds();
    return static_cast<int64_t>(time(nullptr));
}

bool Date_IsLocalTimeZone()
{
    return g_dateLocal;
}

void Date_SetLocalTimeZone(bool local)
{
    g_dateLocal = local;
}

namespace date_builtins {

// Every date built-in shares this signature; none of them reads self, other or argc.
#define KSL_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)

KSL_BUILTIN(date_current_datetime)
{
    // The result carries SecondsToDate's extra half second.
    SetResultReal(result, SecondsToDate(static_cast<double>(Library_SystemSeconds())));
}

KSL_BUILTIN(date_create_datetime)
{
    const int32_t year = GetArgInt32(args, 0);
    const int32_t month = GetArgInt32(args, 1);
    const int32_t day = GetArgInt32(args, 2);
    const int32_t hour = GetArgInt32(args, 3);
    const int32_t minute = GetArgInt32(args, 4);
    const int32_t second = GetArgInt32(args, 5);
    struct tm t {};
    // Years before 1900 are clamped to 1900 (tm_year 0): year 1800 becomes 1900.
    t.tm_year = year < 1900 ? 0 : year - 1900;
    // Out-of-range fields are not rejected here; mktime and timegm normalise them, so month 13 of
    // 2023 becomes January 2024.
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 leaves it to mktime to decide whether daylight saving applies at that local time.
    t.tm_isdst = -1;
    const time_t s = g_dateLocal ? mktime(&t) : timegm(&t);
    // The error is raised whenever the conversion returns -1.
    if (s == static_cast<time_t>(-1))
        RaiseRuntimeError("invalid date conversion - dates earlier than 1 Jan 1970 will be incorrect");
    SetResultReal(result, SecondsToDate(static_cast<double>(s)));
}

KSL_BUILTIN(date_valid_datetime)
{
    const int64_t year = GetArgInt32(args, 0);
    const int64_t month = GetArgInt32(args, 1);
    const int64_t day = GetArgInt32(args, 2);
    const int64_t hour = GetArgInt32(args, 3);
    const int64_t minute = GetArgInt32(args, 4);
    const int64_t second = GetArgInt32(args, 5);
    // Each field is checked against its calendar range, and day against the month's real length:
    // 29 February 2023 gives 0 because MonthLength(2023, 1) is 28. Years before 1970 and second 60
    // are invalid.
    const bool valid = year >= 1970 && month >= 1 && month <= 12 && day >= 1 &&
                       day <= MonthLength(year, static_cast<int>(month - 1)) && hour >= 0 && hour <= 23 &&
                       minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
    SetResultReal(result, valid ? 1.0 : 0.0);
}

// Adds amount to one field of the UTC broken-down time and normalises;
// -1 when the date cannot be taken apart or the sum leaves the field's range.
template <int tm::*kField, int kScale>
void DateInc(RValue& result, RValue* args)
{
    // The date is taken apart in UTC whatever the time-zone switch says, and rebuilt with timegm,
    // so daylight-saving shifts never enter.
    const double d = GetArgReal(args, 0);
    const int64_t amount = GetArgInt32(args, 1);
    struct tm t {};
    if (!BreakDown(d, &t, true)) {
        SetResultReal(result, -1.0);
        return;
    }
    // The sum is done in 64 bits, so even amount * 7 at the int32 limits cannot overflow before
    // the range test. Example: adding one month to 31 January 2023 sets tm_mon 1 with day 31,
    // which timegm normalises to 3 March 2023.
    const int64_t field = static_cast<int64_t>(t.*kField) + amount * kScale;
    if (field < INT32_MIN || field > INT32_MAX) {
        SetResultReal(result, -1.0);
        return;
    }
    t.*kField = static_cast<int>(field);
    // -1 is also the real answer for the second before 1970, so only -1 together with EOVERFLOW
    // counts as failure; clearing errno first keeps an earlier EOVERFLOW from being mistaken for
    // this call's.
    errno = 0;
    const time_t s = timegm(&t);
    if (s == static_cast<time_t>(-1) && errno == EOVERFLOW) {
        SetResultReal(result, -1.0);
        return;
    }
    SetResultReal(result, SecondsToDate(static_cast<double>(s)));
}

KSL_BUILTIN(date_inc_year) { DateInc<&tm::tm_year, 1>(result, args); }
KSL_BUILTIN(date_inc_month) { DateInc<&tm::tm_mon, 1>(result, args); }
// Weeks reuse the day field with scale 7: amount 2 adds 14 to tm_mday.
KSL_BUILTIN(date_inc_week) { DateInc<&tm::tm_mday, 7>(result, args); }
KSL_BUILTIN(date_inc_day) { DateInc<&tm::tm_mday, 1>(result, args); }
KSL_BUILTIN(date_inc_hour) { DateInc<&tm::tm_hour, 1>(result, args); }
KSL_BUILTIN(date_inc_minute) { DateInc<&tm::tm_min, 1>(result, args); }
KSL_BUILTIN(date_inc_second) { DateInc<&tm::tm_sec, 1>(result, args); }

// A field of the date taken apart in the selected zone; -1 on failure.
template <typename F>
void DateGet(RValue& result, RValue* args, F field)
{
    // Taken apart in the zone the switch selects; a value that cannot be taken apart gives -1.
    struct tm t {};
    if (!BreakDown(GetArgReal(args, 0), &t, false)) {
        SetResultReal(result, -1.0);
        return;
    }
    SetResultReal(result, static_cast<double>(field(t)));
}

KSL_BUILTIN(date_get_year)
{
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets in this and the next getter.
    DateGet(result, args, [](const tm& t) { return static_cast<int64_t>(t.tm_year) + 1900; });
}
KSL_BUILTIN(date_get_month)
{
    DateGet(result, args, [](const tm& t) { return static_cast<int64_t>(t.tm_mon) + 1; });
}
KSL_BUILTIN(date_get_day) { DateGet(result, args, [](const tm& t) { return static_cast<int64_t>(t.tm_mday); }); }
KSL_BUILTIN(date_get_hour) { DateGet(result, args, [](const tm& t) { return static_cast<int64_t>(t.tm_hour); }); }
KSL_BUILTIN(date_get_minute) { DateGet(result, args, [](const tm& t) { return static_cast<int64_t>(t.tm_min); }); }
KSL_BUILTIN(date_get_second) { DateGet(result, args, [](const tm& t) { return static_cast<int64_t>(t.tm_sec); }); }
KSL_BUILTIN(date_get_weekday)
{
    // tm_wday is 0 for Sunday through 6 for Saturday.
    DateGet(result, args, [](const tm& t) { return static_cast<int64_t>(t.tm_wday); });
}

KSL_BUILTIN(date_get_week)
{
    DateGet(result, args, [](const tm& t) -> int64_t {
        if (static_cast<int64_t>(t.tm_year) + 1900 < 0)
            return 0;
        // Integer division of the 1-based day: days 1 to 6 give week 0 and 15 January gives 2;
        // years before year 0 give 0.
        return DayOfYear(t) / 7;
    });
}

// 1-based, unlike the 0-based tm_yday.
KSL_BUILTIN(date_get_day_of_year) { DateGet(result, args, [](const tm& t) { return DayOfYear(t); }); }

int64_t SecondOfYear(const tm& t)
{
    // Example: 2 January 01:00:00 gives (2 - 1) * 86400 + 3600 = 90000, so hour of year 25 and
    // minute of year 1500.
    return (DayOfYear(t) - 1) * 86400 + static_cast<int64_t>(t.tm_hour) * 3600 + static_cast<int64_t>(t.tm_min) * 60 +
           t.tm_sec;
}

KSL_BUILTIN(date_get_hour_of_year) { DateGet(result, args, [](const tm& t) { return SecondOfYear(t) / 3600; }); }
KSL_BUILTIN(date_get_minute_of_year) { DateGet(result, args, [](const tm& t) { return SecondOfYear(t) / 60; }); }
KSL_BUILTIN(date_get_second_of_year) { DateGet(result, args, [](const tm& t) { return SecondOfYear(t); }); }

template <int kKind>
void Span(RValue& result, RValue* args)
{
    // kKind picks the unit at compile time; each case measures the absolute difference, so
    // argument order does not matter. Example: a and b 365.25 days apart give a year span of 1.0.
    const double a = GetArgReal(args, 0);
    const double b = GetArgReal(args, 1);
    const double diff = std::fabs(a - b);
    double v = 0.0;
    switch (kKind) {
    case 0: v = diff * 0.0027378507871321013; break;  // years of 365.25 days
    case 1: v = diff * 0.03285420944558522; break;    // months of 365.25 / 12 days
    case 2: v = diff / 7.0; break;
    case 3: v = a > b ? a - b : b - a; break;
    case 4: v = diff * 24.0; break;
    case 5: v = diff * 1440.0; break;
    default: v = diff * 86400.0; break;
    }
    SetResultReal(result, v);
}

KSL_BUILTIN(date_year_span) { Span<0>(result, args); }
KSL_BUILTIN(date_month_span) { Span<1>(result, args); }
KSL_BUILTIN(date_week_span) { Span<2>(result, args); }
KSL_BUILTIN(date_day_span) { Span<3>(result, args); }
KSL_BUILTIN(date_hour_span) { Span<4>(result, args); }
KSL_BUILTIN(date_minute_span) { Span<5>(result, args); }
KSL_BUILTIN(date_second_span) { Span<6>(result, args); }

KSL_BUILTIN(date_compare_datetime)
{
    const double a = GetArgReal(args, 0);
    const double b = GetArgReal(args, 1);
    // Result is -1, 0 or 1 as a real.
    SetResultReal(result, Compare(a, b));
}

KSL_BUILTIN(date_compare_date)
{
    const double a = GetArgReal(args, 0);
    const double b = GetArgReal(args, 1);
    // Only the truncated day counts: 25569.9 and 25569.1 both truncate to 25569 and compare equal.
    // Dates past the int32 limits clamp and compare equal to each other.
    SetResultReal(result, Compare(TruncateToInt32Safe(a), TruncateToInt32Safe(b)));
}

KSL_BUILTIN(date_compare_time)
{
    const double a = GetArgReal(args, 0);
    const double b = GetArgReal(args, 1);
    // The fractional part keeps the value's sign, so a negative date's time part is negative:
    // -0.25 stays -0.25.
    SetResultReal(result, Compare(a - std::trunc(a), b - std::trunc(b)));
}

// The same clamped truncation date_compare_date uses.
KSL_BUILTIN(date_date_of) { SetResultReal(result, TruncateToInt32Safe(GetArgReal(args, 0))); }

KSL_BUILTIN(date_time_of)
{
    const double d = GetArgReal(args, 0);
    SetResultReal(result, d - std::trunc(d));
}

void DateText(RValue& result, RValue* args, const char* format)
{
    struct tm t {};
    // Taken apart in the selected zone; failure gives the text "invalid time".
    if (!BreakDown(GetArgReal(args, 0), &t, false)) {
        library_text::SetResultText(result, std::string("invalid time"));
        return;
    }
    char text[1024];
    // strftime_l uses the environment's locale object rather than the process locale; it returns 0
    // when the text does not fit the 1024 bytes, and the result is then an empty string.
    const size_t n = strftime_l(text, sizeof(text), format, &t, Library_EnvironmentLocale());
    library_text::SetResultText(result, text, n);
}

// %c, %x and %X are the locale's date-and-time, date, and time forms.
KSL_BUILTIN(date_datetime_string) { DateText(result, args, "%c"); }
KSL_BUILTIN(date_date_string) { DateText(result, args, "%x"); }
KSL_BUILTIN(date_time_string) { DateText(result, args, "%X"); }

KSL_BUILTIN(date_days_in_month)
{
    struct tm t {};
    if (!BreakDown(GetArgReal(args, 0), &t, false)) {
        // Failure gives 0 here, not -1 as in the getters.
        SetResultReal(result, 0.0);
        return;
    }
    // The month of the date in the selected zone: any day of February 2024 gives 29.
    SetResultReal(result, MonthLength(static_cast<int64_t>(t.tm_year) + 1900, t.tm_mon));
}

KSL_BUILTIN(date_days_in_year)
{
    struct tm t {};
    // A date that cannot be taken apart counts as a non-leap year, so the result is 365.
    const bool leap = BreakDown(GetArgReal(args, 0), &t, false) && IsLeap(static_cast<int64_t>(t.tm_year) + 1900);
    SetResultReal(result, leap ? 366.0 : 365.0);
}

KSL_BUILTIN(date_leap_year)
{
    struct tm t {};
    const bool leap = BreakDown(GetArgReal(args, 0), &t, false) && IsLeap(static_cast<int64_t>(t.tm_year) + 1900);
    SetResultReal(result, leap ? 1.0 : 0.0);
}

// Both dates are taken apart in the selected zone; "now" comes through Library_SystemSeconds, so
// the clock hook applies, and any failure gives 0.
KSL_BUILTIN(date_is_today)
{
    struct tm t {};
    struct tm now {};
    const bool today = BreakDown(GetArgReal(args, 0), &t, false) &&
                       BreakDown(SecondsToDate(static_cast<double>(Library_SystemSeconds())), &now, false) &&
                       t.tm_year == now.tm_year && t.tm_mon == now.tm_mon && t.tm_yday == now.tm_yday;
    SetResultReal(result, today ? 1.0 : 0.0);
}

KSL_BUILTIN(date_set_timezone)
{
    const int32_t zone = GetArgInt32(args, 0);
    // The result is always 0; zone 0 selects local time and any other value selects UTC.
    SetResultReal(result, 0.0);
    g_dateLocal = zone == 0;
}

// Reports the same mapping date_set_timezone accepts: 0 for local, 1 for UTC.
KSL_BUILTIN(date_get_timezone) { SetResultReal(result, g_dateLocal ? 0.0 : 1.0); }

#undef KSL_BUILTIN

// Each entry pairs a script name with its function and argument count; RegisterMiscBuiltins enters
// every entry in this order.
extern const BuiltinEntry g_DateBuiltins[] = {
    {"date_current_datetime", date_current_datetime, 0},
    {"date_create_datetime", date_create_datetime, 6},
    {"date_valid_datetime", date_valid_datetime, 6},
    {"date_inc_year", date_inc_year, 2},
    {"date_inc_month", date_inc_month, 2},
    {"date_inc_week", date_inc_week, 2},
    {"date_inc_day", date_inc_day, 2},
    {"date_inc_hour", date_inc_hour, 2},
    {"date_inc_minute", date_inc_minute, 2},
    {"date_inc_second", date_inc_second, 2},
    {"date_get_year", date_get_year, 1},
    {"date_get_month", date_get_month, 1},
    {"date_get_day", date_get_day, 1},
    {"date_get_hour", date_get_hour, 1},
    {"date_get_minute", date_get_minute, 1},
    {"date_get_second", date_get_second, 1},
    {"date_get_weekday", date_get_weekday, 1},
    {"date_get_week", date_get_week, 1},
    {"date_get_day_of_year", date_get_day_of_year, 1},
    {"date_get_hour_of_year", date_get_hour_of_year, 1},
    {"date_get_minute_of_year", date_get_minute_of_year, 1},
    {"date_get_second_of_year", date_get_second_of_year, 1},
    {"date_year_span", date_year_span, 2},
    {"date_month_span", date_month_span, 2},
    {"date_week_span", date_week_span, 2},
    {"date_day_span", date_day_span, 2},
    {"date_hour_span", date_hour_span, 2},
    {"date_minute_span", date_minute_span, 2},
    {"date_second_span", date_second_span, 2},
    {"date_compare_datetime", date_compare_datetime, 2},
    {"date_compare_date", date_compare_date, 2},
    {"date_compare_time", date_compare_time, 2},
    {"date_date_of", date_date_of, 1},
    {"date_time_of", date_time_of, 1},
    {"date_datetime_string", date_datetime_string, 1},
    {"date_date_string", date_date_string, 1},
    {"date_time_string", date_time_string, 1},
    {"date_days_in_month", date_days_in_month, 1},
    {"date_days_in_year", date_days_in_year, 1},
    {"date_leap_year", date_leap_year, 1},
    {"date_is_today", date_is_today, 1},
    {"date_set_timezone", date_set_timezone, 1},
    {"date_get_timezone", date_get_timezone, 0},
};
// Derived from the array's size, so adding an entry needs no other change.
extern const int32_t g_DateBuiltinCount = static_cast<int32_t>(sizeof(g_DateBuiltins) / sizeof(g_DateBuiltins[0]));

} // namespace date_builtins
