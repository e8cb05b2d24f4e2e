// The date built-ins under TZ=UTC and under a zone with daylight saving,
// against Python's calendar.timegm, time.mktime and time.gmtime/localtime
// (building and taking apart), and time.strftime under de_DE.UTF-8 (the
// texts); the Part's edge cases as tables.
#include <cmath>
#include <ctime>
#include <sstream>

#include "LibraryTestSupport.h"

using namespace library_test;

namespace {

// Test fixture that points TZ at a chosen zone for one test and puts it back afterwards; Date
// builds a date value through date_create_datetime so that the tests can write dates as calendar
// fields.
class DateBuiltinsTest : public LibraryTest {
protected:
    void SetZone(const char* zone)
    {
        // The previous override is dropped before the new one is made, so the fixture never holds
        // more than one; tzset then makes the C library reread TZ.
        env_.reset();
        env_ = std::make_unique<ScopedEnv>("TZ", zone);
        tzset();
    }
    void TearDown() override
    {
        // Teardown runs in this order: end the TZ override, reread the zone, reload the locale
        // that the strftime test changes through LC_ALL, then run the base teardown.
        env_.reset();
        tzset();
        Library_ReloadEnvironmentLocale();
        LibraryTest::TearDown();
    }

    // Fields left out default to zero, so Date(2023, 1, 31) is midnight at the start of that day.
    static double Date(int y, int m, int d, int h = 0, int mi = 0, int s = 0)
    {
        return Real("date_create_datetime", {Number(y), Number(m), Number(d), Number(h), Number(mi), Number(s)});
    }

    std::unique_ptr<ScopedEnv> env_;
};

struct Moment {
    int y, m, d, h, mi, s;
};

// Among these moments, 2023-03-26 01:30 and 03:30 fall on either side of the hour that
// Europe/Berlin skipped that day, 2023-10-29 02:30 falls in its repeated hour, and 2038-01-19
// 03:14:08 is one second past the largest signed 32-bit Unix time.
const std::vector<Moment> kMoments = {
    {1970, 1, 2, 0, 0, 0},    {2000, 2, 29, 12, 30, 45}, {2023, 3, 26, 1, 30, 0},  {2023, 3, 26, 3, 30, 0},
    {2023, 10, 29, 2, 30, 0}, {2024, 12, 31, 23, 59, 59}, {2038, 1, 19, 3, 14, 8}, {2100, 7, 4, 18, 0, 1},
    {2023, 1, 6, 0, 0, 0},    {2023, 1, 7, 0, 0, 0},     {1999, 12, 31, 23, 0, 0}, {2024, 6, 30, 22, 15, 9},
};

// For each moment: the date-time built in the zone (timegm or mktime), then
// the fields of that instant taken apart again in the zone.
const char* const kDatePeer = R"PY(
import calendar, sys, time
local = sys.argv[1] == 'local' if len(sys.argv) > 1 else False
for line in sys.stdin:
    y, m, d, h, mi, s = map(int, line.split())
    if local:
        secs = int(time.mktime((y, m, d, h, mi, s, 0, 0, -1)))
    else:
        secs = calendar.timegm((y, m, d, h, mi, s, 0, 0, 0))
    t = time.localtime(secs) if local else time.gmtime(secs)
    print(repr((secs + 0.5) / 86400 + 25569), t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
          (t.tm_wday + 1) % 7, t.tm_yday, t.tm_yday // 7)
)PY";

// Each zone row gets the same moments; the date that is built must equal the peer's value bit for
// bit, and every getter must agree with the peer's fields.
TEST_F(DateBuiltinsTest, BuildingAndTakingApartMatchPythonInUtcAndInADaylightSavingZone)
{
    struct Zone {
        const char* tz;
        // UTC appears twice so that both the local and the UTC conversion paths run under the same
        // TZ.
        bool local;
    } zones[] = {{"UTC", false}, {"UTC", true}, {"Europe/Berlin", true}, {"America/New_York", true}};
    std::ostringstream input;
    for (const Moment& m : kMoments)
        input << m.y << ' ' << m.m << ' ' << m.d << ' ' << m.h << ' ' << m.mi << ' ' << m.s << '\n';
    for (const Zone& zone : zones) {
        SCOPED_TRACE(std::string(zone.tz) + (zone.local ? " local" : " utc"));
        SetZone(zone.tz);
        // 0 selects local time; the end of ThePartsEdgeCases shows this through
        // Date_IsLocalTimeZone.
        Call("date_set_timezone", {Number(zone.local ? 0 : 1)});
        // Python runs in its own process with the same zone; a script file
        // argument says which conversion to use.
        const std::string script = std::string(kDatePeer);
        // The prefix appends 'local' or 'utc' to sys.argv, so the peer's argv[1] test picks mktime
        // or timegm.
        const SubprocessResult peer =
            RunPython("import sys; sys.argv.append('" + std::string(zone.local ? "local" : "utc") + "')\n" + script,
                      input.str(), std::string("TZ=") + zone.tz);
        ASSERT_TRUE(peer.ok) << peer.error;
        const std::vector<std::string> lines = script_test::Lines(peer.output);
        ASSERT_EQ(lines.size(), kMoments.size());
        for (size_t i = 0; i < kMoments.size(); ++i) {
            const Moment& m = kMoments[i];
            std::istringstream in(lines[i]);
            std::string dateText;
            // The fields are read in the peer's print order; the peer maps Sunday to weekday 0
            // through (tm_wday + 1) % 7, and tm_yday counts from 1.
            double year, month, day, hour, minute, second, weekday, yday0, week;
            in >> dateText >> year >> month >> day >> hour >> minute >> second >> weekday >> yday0 >> week;
            SCOPED_TRACE(lines[i]);
            const double d = Date(m.y, m.m, m.d, m.h, m.mi, m.s);
            // Python's repr prints a double in a form that parses back to the same value, so an
            // exact comparison is sound.
            EXPECT_EQ(d, std::strtod(dateText.c_str(), nullptr));
            struct Getter {
                const char* name;
                double expected;
            } getters[] = {
                {"date_get_year", year},     {"date_get_month", month},       {"date_get_day", day},
                {"date_get_hour", hour},     {"date_get_minute", minute},     {"date_get_second", second},
                {"date_get_weekday", weekday}, {"date_get_day_of_year", yday0}, {"date_get_week", std::floor(yday0 / 7)},
                {"date_get_second_of_year", (yday0 - 1) * 86400 + hour * 3600 + minute * 60 + second},
                {"date_get_hour_of_year", std::floor(((yday0 - 1) * 86400 + hour * 3600 + minute * 60 + second) / 3600)},
            };
            for (const Getter& g : getters)
                EXPECT_EQ(Real(g.name, {Number(d)}), g.expected) << g.name;
        }
    }
}

TEST_F(DateBuiltinsTest, ThePartsEdgeCases)
{
    SetZone("UTC");
    Call("date_set_timezone", {Number(1)});
    const double jan2 = Date(1970, 1, 2);
    // Midnight on 1970-01-02 is 86400 seconds after the epoch; with the half second added, (86400
    // + 0.5) / 86400 + 25569 = 25570 + 0.5 / 86400.
    EXPECT_EQ(jan2, 25570 + 0.5 / 86400);
    EXPECT_EQ(Real("date_get_day", {Number(jan2)}), 2);

    // 31 January plus one month normalises into March.
    const double inc = Real("date_inc_month", {Number(Date(2023, 1, 31)), Number(1)});
    EXPECT_EQ(Real("date_get_month", {Number(inc)}), 3);
    // In 2023, 31 February rolls over to 3 March; in leap 2024 it rolls over to 2 March, as the
    // next check shows.
    EXPECT_EQ(Real("date_get_day", {Number(inc)}), 3);
    const double leapInc = Real("date_inc_month", {Number(Date(2024, 1, 31)), Number(1)});
    EXPECT_EQ(Real("date_get_day", {Number(leapInc)}), 2);

    struct IncRow {
        const char* name;
        int amount;
        Moment expected;
    } incs[] = {
        {"date_inc_year", 1, {2025, 3, 1, 10, 20, 30}},   {"date_inc_week", -1, {2024, 2, 22, 10, 20, 30}},
        {"date_inc_day", 1, {2024, 3, 1, 10, 20, 30}},    {"date_inc_hour", 14, {2024, 3, 1, 0, 20, 30}},
        {"date_inc_minute", -21, {2024, 2, 29, 9, 59, 30}}, {"date_inc_second", 30, {2024, 2, 29, 10, 21, 0}},
    };
    // Each row changes 29 Feb 2024 10:20:30 by the given amount. For example, one year on gives a
    // 29 February that does not exist, so the result is 1 March, and 14 hours on goes past
    // midnight to 00:20.
    const double base = Date(2024, 2, 29, 10, 20, 30);
    for (const IncRow& row : incs) {
        const Moment& e = row.expected;
        EXPECT_EQ(Real(row.name, {Number(base), Number(row.amount)}), Date(e.y, e.m, e.d, e.h, e.mi, e.s)) << row.name;
    }

    EXPECT_EQ(Real("date_get_week", {Number(Date(2023, 1, 6))}), 0);
    EXPECT_EQ(Real("date_get_week", {Number(Date(2023, 1, 7))}), 1);
    // Day 365 of 2023 gives floor(365 / 7) = 52.
    EXPECT_EQ(Real("date_get_week", {Number(Date(2023, 12, 31))}), 52);
    EXPECT_EQ(Real("date_get_day_of_year", {Number(Date(2024, 12, 31))}), 366);

    struct ValidRow {
        Moment m;
        double expected;
    } valid[] = {
        {{2024, 2, 29, 0, 0, 0}, 1}, {{2023, 2, 29, 0, 0, 0}, 0},   {{1969, 12, 31, 23, 59, 59}, 0},
        {{2000, 1, 1, 24, 0, 0}, 0}, {{2000, 1, 1, 23, 59, 59}, 1}, {{2000, 13, 1, 0, 0, 0}, 0},
        {{2000, 4, 31, 0, 0, 0}, 0}, {{1900, 2, 29, 0, 0, 0}, 0},   {{2000, 1, 1, 0, -1, 0}, 0},
    };
    for (const ValidRow& row : valid) {
        const Moment& m = row.m;
        EXPECT_EQ(Real("date_valid_datetime",
                       {Number(m.y), Number(m.m), Number(m.d), Number(m.h), Number(m.mi), Number(m.s)}),
                  row.expected)
            << m.y << "-" << m.m << "-" << m.d << " " << m.h << ":" << m.mi << ":" << m.s;
    }

    const double a = Date(2023, 5, 1, 8), b = Date(2023, 5, 1, 20);
    struct CompareRow {
        const char* name;
        double x, y, expected;
    } compares[] = {
        {"date_compare_date", a, b, 0},      {"date_compare_datetime", a, b, -1}, {"date_compare_datetime", b, a, 1},
        {"date_compare_time", 1.25, 5.25, 0}, {"date_compare_time", 1.5, 5.25, 1}, {"date_compare_date", 3.9, 2.1, 1},
    };
    for (const CompareRow& row : compares)
        EXPECT_EQ(Real(row.name, {Number(row.x), Number(row.y)}), row.expected) << row.name;

    EXPECT_EQ(Real("date_day_span", {Number(a), Number(b)}), Real("date_day_span", {Number(b), Number(a)}));
    EXPECT_NEAR(Real("date_hour_span", {Number(a), Number(b)}), 12, 1e-9);
    // A span of 365.25 days counts as exactly one year and twelve months, within rounding.
    EXPECT_NEAR(Real("date_year_span", {Number(0), Number(365.25)}), 1, 1e-15);
    EXPECT_NEAR(Real("date_month_span", {Number(0), Number(365.25)}), 12, 1e-13);
    EXPECT_EQ(Real("date_week_span", {Number(14), Number(0)}), 2);
    EXPECT_EQ(Real("date_date_of", {Number(45000.75)}), 45000);
    EXPECT_EQ(Real("date_time_of", {Number(45000.75)}), 0.75);
    EXPECT_EQ(Real("date_days_in_month", {Number(Date(2024, 2, 10))}), 29);
    EXPECT_EQ(Real("date_days_in_month", {Number(Date(2023, 2, 10))}), 28);
    EXPECT_EQ(Real("date_days_in_year", {Number(Date(2100, 2, 10))}), 365);
    EXPECT_EQ(Real("date_leap_year", {Number(Date(2000, 2, 10))}), 1);

    Call("date_set_timezone", {Number(1)});
    EXPECT_EQ(Real("date_get_timezone", {}), 1);
    // Setting the zone mode gives back 0 as its own value.
    Owned r = Call("date_set_timezone", {Number(0)});
    EXPECT_EQ(r.v.val, 0.0);
    EXPECT_EQ(Real("date_get_timezone", {}), 0);
    EXPECT_TRUE(Date_IsLocalTimeZone());
}

TEST_F(DateBuiltinsTest, DatesNearTheEpochStayIn1970)
{
    SetZone("UTC");
    Call("date_set_timezone", {Number(1)});
    // Within 0.0001 days of 25569 the distance to 25569 is used too.
    for (double d : {25569.0, 25569.00005, 25568.99995}) {
        const double year = Real("date_get_year", {Number(d)});
        EXPECT_TRUE(year == 1970 || year == 1969) << d << " gives " << year;
    }
    // 0.00005 days is 4.32 seconds, so the second is 4.
    EXPECT_EQ(Real("date_get_second", {Number(25569.00005)}), 4);
}

TEST_F(DateBuiltinsTest, TheClockAndToday)
{
    SetZone("UTC");
    Call("date_set_timezone", {Number(1)});
    // The clock is replaced so that "now" is fixed; the expected value uses the same half-second
    // formula as the peer.
    g_LibraryClock.systemSeconds = [] { return int64_t(1700000000); };  // 14 Nov 2023 22:13:20 UTC
    const double now = Real("date_current_datetime", {});
    EXPECT_EQ(now, (1700000000 + 0.5) / 86400 + 25569);
    // Only the same calendar day counts as today; the next day, and the same date a year earlier,
    // both give 0.
    EXPECT_EQ(Real("date_is_today", {Number(Date(2023, 11, 14, 1))}), 1);
    EXPECT_EQ(Real("date_is_today", {Number(Date(2023, 11, 15, 1))}), 0);
    EXPECT_EQ(Real("date_is_today", {Number(Date(2022, 11, 14, 1))}), 0);
}

TEST_F(DateBuiltinsTest, FailuresGiveTheirValues)
{
    SetZone("UTC");
    const double huge = 1e300;
    // Inputs that cannot be converted give fixed values rather than raising: -1 from getters and
    // increments, 0 or 365 from the counts, and "invalid time" from the text.
    EXPECT_EQ(Real("date_get_year", {Number(huge)}), -1);
    EXPECT_EQ(Real("date_get_week", {Number(NAN)}), -1);
    EXPECT_EQ(Real("date_inc_day", {Number(huge), Number(1)}), -1);
    // Adding 2147483647 years cannot be represented, so the result is -1.
    EXPECT_EQ(Real("date_inc_year", {Number(45000), Number(2147483647)}), -1);
    EXPECT_EQ(Real("date_days_in_month", {Number(huge)}), 0);
    EXPECT_EQ(Real("date_days_in_year", {Number(huge)}), 365);
    EXPECT_EQ(Real("date_leap_year", {Number(huge)}), 0);
    EXPECT_EQ(Real("date_is_today", {Number(huge)}), 0);
    EXPECT_EQ(Str("date_datetime_string", {Number(huge)}), "invalid time");
    // A moment the C library cannot represent.
    Call("date_set_timezone", {Number(1)});
    EXPECT_EQ(Raised("date_create_datetime", {Number(1969), Number(12), Number(31), Number(23), Number(59), Number(59)}),
              "invalid date conversion - dates earlier than 1 Jan 1970 will be incorrect");
}

TEST_F(DateBuiltinsTest, TextsFollowTheEnvironmentsLocaleAsPythonsStrftime)
{
    SetZone("Europe/Berlin");
    ScopedEnv locale("LC_ALL", "de_DE.UTF-8");
    Library_ReloadEnvironmentLocale();
    Call("date_set_timezone", {Number(0)});
    const std::vector<double> dates = {Date(2023, 1, 31, 13, 5, 9), Date(2024, 7, 4, 0, 0, 0),
                                       Date(1999, 12, 31, 23, 59, 59)};
    std::ostringstream input;
    for (double d : dates)
        input << static_cast<long long>(std::trunc((d - 25569) * 86400)) << '\n';
    const char* script = R"PY(
import locale, sys, time
locale.setlocale(locale.LC_ALL, '')
for line in sys.stdin:
    t = time.localtime(int(line))
    for f in ('%c', '%x', '%X'):
        print(time.strftime(f, t))
)PY";
    const SubprocessResult peer = RunPython(script, input.str(), "TZ=Europe/Berlin LC_ALL=de_DE.UTF-8");
    ASSERT_TRUE(peer.ok) << peer.error;
    const std::vector<std::string> lines = script_test::Lines(peer.output);
    // The peer prints three lines per date, %c, %x and %X, in that order.
    ASSERT_EQ(lines.size(), dates.size() * 3);
    for (size_t i = 0; i < dates.size(); ++i) {
        EXPECT_EQ(Str("date_datetime_string", {Number(dates[i])}), lines[i * 3]);
        EXPECT_EQ(Str("date_date_string", {Number(dates[i])}), lines[i * 3 + 1]);
        EXPECT_EQ(Str("date_time_string", {Number(dates[i])}), lines[i * 3 + 2]);
    }
    EXPECT_EQ(lines[1], "31.01.2023");
    // The reload must leave the process-wide C locale at "C".
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
}

} // namespace
