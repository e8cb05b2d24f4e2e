#include "shell/Runner_Variables.h"

#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Instance.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "library/Variable_BuiltIn_Values.h"
#include "shell/Runner_Load.h"

namespace {

// The header rows the loader can answer; the others keep their neutral
// value until the header's texts and the save area are kept.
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
        case BUILTIN_ID_GAME_ID:
            builtin_values::PutReal(out, double(header.gameId));
            return true;
        default:
            BuiltinVariables_NeutralValue(id, out);
            return true;
        }
    }
    bool Set(int32_t, VXObjectBase*, int32_t, const RValue*) override { return true; }
};

HeaderRows g_headerRows;

} // namespace

void Runner_InitBuiltinVariables()
{
    InitBuiltinVariables();
    BuiltinVariables_InstallWorld();
    Runner_InstallInputVariables(true);
    BuiltinVariables_SetState(BuiltinRowOwner::Header, &g_headerRows);
}

void Runner_EndBuiltinVariables()
{
    BuiltinVariables_SetState(BuiltinRowOwner::Header, nullptr);
    BuiltinVariables_RemoveWorld();
    Runner_InstallInputVariables(false);
    EndBuiltinVariables();
}
