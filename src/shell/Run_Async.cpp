#include "shell/Run_Async.h"

#include "containers/Async_Events.h"
#include "library/Game_SaveLoad.h"
#include "library/Game_State.h"
#include "script/Code_Value.h"
#include "shell/IO_Main.h"
#include "shell/Run_Frame.h"
#include "shell/Runner_Load.h"
#include "vm/Code_Function.h"

namespace {

// The input block's reads and writes through the save's stream.
class InputStream final : public IOStateBuffer {
public:
    explicit InputStream(GameSaveStream* s) : s_(s) {}
    void WriteS32(int32_t v) override { s_->WriteS32(v); }
    void WriteS16(int16_t v) override { s_->WriteS16(v); }
    bool ReadS32(int32_t* v) override { return s_->ReadS32(v); }
    bool ReadS16(int16_t* v) override { return s_->ReadS16(v); }
    size_t BytesLeft() const override { return s_->BytesLeft(); }

private:
    GameSaveStream* s_;
};

// Reads the block as IO_LoadState does, changing nothing.
bool CheckInput(GameSaveStream* s)
{
    int32_t magic = 0, count = 0;
    if (!s->ReadS32(&magic) || magic != kIOSaveMagic || !s->ReadS32(&count) || count < 0 ||
        count > kIOVirtualKeySlots)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        int16_t half;
        int32_t word;
        bool ok = s->ReadS16(&half) && s->ReadS16(&half);
        for (int k = 0; ok && k < 10; ++k)
            ok = s->ReadS32(&word);
        if (!ok)
            return false;
    }
    return true;
}

bool LoadInput(GameSaveStream* s)
{
    // Without the virtual-key slots (no input module yet) the checked block
    // has nothing to restore.
    if (g_IOState.virtualKeys == nullptr)
        return CheckInput(s);
    InputStream stream(s);
    return IO_LoadState(&stream);
}

void SaveInput(GameSaveStream* s)
{
    InputStream stream(s);
    if (g_IOState.virtualKeys == nullptr) {
        stream.WriteS32(kIOSaveMagic);
        stream.WriteS32(0);
        return;
    }
    IO_SaveState(&stream);
}

const char* TextArgument(int argc, RValue* args)
{
    return argc >= 1 ? ValueStringText(args[0]) : nullptr;
}

// game_save (name): the save written to the save area at once.
void F_GameSave(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetReal(&result, Game_SaveToFile(TextArgument(argc, args)) ? 1.0 : 0.0);
}

// game_load (name): queued, applied at the start of the next step.
void F_GameLoad(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetUndefined(&result);
    Game_Load(TextArgument(argc, args));
}

// event_perform_async (map, subtype): the map belongs to the event from now.
void F_EventPerformAsync(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetUndefined(&result);
    if (argc >= 2)
        PostAsyncEvent(static_cast<int32_t>(ValueToReal(args[0])), static_cast<int32_t>(ValueToReal(args[1])));
}

} // namespace

void Run_InstallAsyncAndSave()
{
    Async_InstallHooks();
    g_RunPhaseHooks.async = Async_ProcessRequests;
    g_RunPhaseHooks.applyQueuedLoad = [] { Game_ApplyQueuedLoad(); };
    g_GameSaveHooks.saveInput = SaveInput;
    g_GameSaveHooks.checkInput = CheckInput;
    g_GameSaveHooks.loadInput = LoadInput;
    g_GameSaveHooks.drawEnabled = [] { return g_RunDrawEnabled; };
    g_GameSaveHooks.setDrawEnabled = [](bool on) { g_RunDrawEnabled = on; };
    g_GameState.gameId = static_cast<int32_t>(Runner_Header().gameId);
}

int32_t Run_RegisterAsyncAndSaveStandIns()
{
    struct StandIn {
        const char* name;
        BuiltinFunction function;
        int32_t argc;
    };
    const StandIn standIns[] = {
        {"game_save", F_GameSave, 1},
        {"game_load", F_GameLoad, 1},
        {"event_perform_async", F_EventPerformAsync, 2},
    };
    int32_t registered = 0;
    for (const StandIn& s : standIns) {
        int32_t index = -1;
        if (!FindFunctionIndex(s.name, &index) && RegisterBuiltin(s.name, s.function, s.argc) >= 0)
            ++registered;
    }
    return registered;
}
