// The built-in library: the families of built-in functions that scripts call
// by name. This header covers the first of them:
//
// - the Function_Math family (Function_Math.cpp, Function_Math_Random.cpp,
//   Function_Math_String.cpp): numbers, random numbers and texts, and the
//   family's registration RegisterMathBuiltins, which also enters the value
//   and array built-ins of the script layer in their fixed places;
// - the date built-ins of the Function_Misc family (Function_Misc_Date.cpp)
//   and that family's registration RegisterMiscBuiltins (Function_Misc.cpp).
//
// Invariants:
// - a built-in's number is its registry position, so each registration
//   function enters its names in one fixed order and each name exactly once;
// - the process locale is never changed: case mapping and date texts use a
//   locale object made once from the environment, numbers are always written
//   with '.' (the "C" conventions), whatever the environment says;
// - every built-in here runs on the main thread; the generator, the seed lock,
//   the time-zone switch and the placeholder list are plain globals.
//
// RegisterAllFunctions (the shell's start-up registration) calls the two
// registration functions; nothing else registers these names.
#pragma once

#include <cstdint>
#include <locale.h>
#include <string>

#include "script/Code_Builtin.h"

// ---- registration ----------------------------------------------------------------

// Value kind tests and method built-ins, the array built-ins, random numbers,
// maths, conversions, strings, geometry, the epsilon, weak references.
void RegisterMathBuiltins();
// The Function_Misc family in its order: events, external calls (when the
// game allows them), debug output and commands, alarms, the variable-by-name
// and (newer format) collector built-ins of the script layer, dates, game
// speed, the extension built-ins (Function_Misc.cpp).
void RegisterMiscBuiltins();

// ---- seams ------------------------------------------------------------------------

// Set while a rollback game owns the generator: scripts may then not change
// the seed (random_set_seed and randomize raise). Off until rollback exists.
extern bool g_RandomSeedLocked;

// The clocks the library reads. Defaults: the raw monotonic reading in
// microseconds (the timing service's elapsed time plus its base) and the
// system clock in whole seconds since 1 January 1970 UTC. Tests put fixed
// readings here.
struct LibraryClock {
    int64_t (*monotonicMicros)() = nullptr;
    int64_t (*systemSeconds)() = nullptr;
};
extern LibraryClock g_LibraryClock;
int64_t Library_MonotonicMicros();
int64_t Library_SystemSeconds();

// ---- shared state -------------------------------------------------------------------

// The locale object of the environment (LC_ALL, LC_* and LANG as setlocale
// with an empty name reads them), made on first use; the "C" locale when the
// environment names a locale that is not installed.
locale_t Library_EnvironmentLocale();
// Forgets the locale object so that the next use reads the environment again
// (start-up after the environment is final, and tests). Not while built-ins
// run on another thread.
void Library_ReloadEnvironmentLocale();
// The "C" locale object, for number texts.
locale_t Library_CLocale();

// The date time-zone switch: true while dates are taken apart and built in the
// machine's local time (the start value), false for UTC. The built-in
// variable table reads it too.
bool Date_IsLocalTimeZone();
void Date_SetLocalTimeZone(bool local);

// The placeholder substitution of `string` and `string_ext`: the format with
// each "{k}" (k below count) replaced by values[k]; values are never scanned
// again. A placeholder is "{" k "}" whole, in decimal without leading zeros.
std::string String_FormatPlaceholders(const char* format, const std::string* values, int32_t count);
