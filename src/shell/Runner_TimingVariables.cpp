// The frame-timing and date rows of the built-in variable table (fps,
// fps_real, current_time, current_year ... current_second) over the frame
// tick's state, and the platform rows (os_type ... browser_height) over the
// platform services.
#include <cstdint>
#include <ctime>

#include "foundation/Platform_ServicesM.h"
#include "foundation/Support_Timing.h"
#include "library/Function_Math.h"
#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "library/Variable_BuiltIn_Values.h"
#include "shell/Run_Frame.h"
#include "shell/Runner_Variables.h"

using namespace builtin_values;

namespace {

// The frame tick's clock (Timing_Time unless a test gave it another).
int64_t RunNow() { return g_RunClock.now != nullptr ? g_RunClock.now() : Timing_Time(); }

class TimingRows final : public IBuiltinVariableState {
public:
    bool Get(int32_t id, VXObjectBase*, int32_t, RValue* out) override
    {
        switch (id) {
        case 191: PutReal(out, g_RunFrame.fps); return true;
        case 192: PutReal(out, g_RunFrame.realFps); return true;
        // Whole milliseconds since the timing base.
        case 193: PutReal(out, static_cast<double>(RunNow() / 1000)); return true;
        default: break;
        }
        if (id < 194 || id > 200) {
            BuiltinVariables_NeutralValue(id, out);
            return true;
        }
        // The date rows follow the date built-ins' time-zone switch.
        const time_t now = time(nullptr);
        struct tm parts = {};
        if (Date_IsLocalTimeZone())
            localtime_r(&now, &parts);
        else
            gmtime_r(&now, &parts);
        switch (id) {
        case 194: PutReal(out, parts.tm_year + 1900); return true;
        case 195: PutReal(out, parts.tm_mon + 1); return true;
        case 196: PutReal(out, parts.tm_mday); return true;
        case 197: PutReal(out, parts.tm_wday); return true;
        case 198: PutReal(out, parts.tm_hour); return true;
        case 199: PutReal(out, parts.tm_min); return true;
        default: PutReal(out, parts.tm_sec); return true;
        }
    }
    bool Set(int32_t, VXObjectBase*, int32_t, const RValue*) override { return true; }
};

// The platform rows: all read-only. The release number comes from a program
// run once per installation, not once per read.
class PlatformRows final : public IBuiltinVariableState {
public:
    bool Get(int32_t id, VXObjectBase*, int32_t, RValue* out) override
    {
        switch (id) {
        case BUILTIN_ID_OS_TYPE: PutReal(out, 6); return true;
        case 210: PutReal(out, Platform_GetDeviceType()); return true;
        case 211:
            if (!versionRead) {
                version = Platform_GetOSVersion();
                versionRead = true;
            }
            PutReal(out, version);
            return true;
        case 212: PutReal(out, -1); return true;  // not a browser
        case 213: PutReal(out, Platform_GetWindowWidth()); return true;
        case 214: PutReal(out, Platform_GetWindowHeight()); return true;
        default: BuiltinVariables_NeutralValue(id, out); return true;
        }
    }
    bool Set(int32_t, VXObjectBase*, int32_t, const RValue*) override { return true; }

    bool versionRead = false;
    double version = -1;
};

TimingRows g_timingRows;
PlatformRows g_platformRows;

} // namespace

void Runner_InstallTimingVariables(bool install)
{
    g_platformRows.versionRead = false;
    BuiltinVariables_SetState(BuiltinRowOwner::Timing, install ? &g_timingRows : nullptr);
    BuiltinVariables_SetState(BuiltinRowOwner::Platform, install ? &g_platformRows : nullptr);
}
