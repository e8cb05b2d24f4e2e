#include "shell/Runner_Variables.h"

#include <cstring>
#include <string>

#include "containers/Async_Events.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Platform_ServicesM.h"
#include "foundation/Support_Various.h"
#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Instance.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "library/Variable_BuiltIn_Values.h"
#include "shell/Run_Frame.h"
#include "shell/Runner_Load.h"
#include "shell/Window_X11M.h"

namespace {

// A directory text as the rows give it: ending in a separator ('/' is
// appended when the text ends in neither '/' nor '\'). An empty text stays
// empty: with a separator it would name the file system's root.
void PutDirectory(RValue* out, const char* text)
{
    std::string dir = text != nullptr ? text : "";
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\')
        dir += '/';
    ReleaseValue(out);
    MakeStringValue(out, dir.c_str());
}

void PutText(RValue* out, const std::string& text)
{
    ReleaseValue(out);
    MakeStringValue(out, text.c_str());
}

// The header rows over the loader's header and the file areas.
class HeaderRows final : public IBuiltinVariableState {
public:
    bool Get(int32_t id, VXObjectBase*, int32_t, RValue* out) override
    {
        const WadHeader& header = Runner_Header();
        switch (id) {
        case BUILTIN_ID_DEBUG_MODE:
            // Bit 0 of the no-debugger byte clear: built with debugging.
            builtin_values::PutFlag(out, (header.debugOff & 1) == 0);
            return true;
        case BUILTIN_ID_GAME_ID: builtin_values::PutReal(out, double(header.gameId)); return true;
        case 125: PutText(out, header.displayName); return true;
        case 126: PutText(out, header.projectName); return true;
        case 127: PutDirectory(out, GetSaveDirectory()); return true;
        // The bundle as scripts name it, wherever it lies on disk.
        case 128: PutDirectory(out, kBundleRoot); return true;
        case 129: {
            char* temp = SaveArea_TempDirectory();
            PutDirectory(out, temp);
            KILN_FREE(temp);
            return true;
        }
        case 130: {
            char* dir = Path_Directory(GetExecutableName(), false);
            PutDirectory(out, dir);
            KILN_FREE(dir);
            return true;
        }
        default: BuiltinVariables_NeutralValue(id, out); return true;
        }
    }
    bool Set(int32_t, VXObjectBase*, int32_t, const RValue*) override { return true; }
};

HeaderRows g_headerRows;

GameSpeedTimer* RunGameSpeedClock() { return Run_Layered() ? &g_RunGameSpeed : nullptr; }

} // namespace

void Runner_InitBuiltinVariables()
{
    InitBuiltinVariables();
    BuiltinVariables_InstallWorld();
    Runner_InstallInputVariables(true);
    Runner_InstallTimingVariables(true);
    BuiltinVariables_SetState(BuiltinRowOwner::Header, &g_headerRows);
    g_BuiltinRowHooks.asyncLoadMap = Async_CurrentLoadMap;
    g_BuiltinRowHooks.gameSpeedClock = RunGameSpeedClock;
}

void Runner_EndBuiltinVariables()
{
    g_BuiltinRowHooks = BuiltinRowHooks{};
    BuiltinVariables_SetState(BuiltinRowOwner::Header, nullptr);
    BuiltinVariables_RemoveWorld();
    Runner_InstallTimingVariables(false);
    Runner_InstallInputVariables(false);
    EndBuiltinVariables();
}
