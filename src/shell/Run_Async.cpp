/*
 * Installs the asynchronous-event dispatch, the run phase's async and queued-load steps, and the
 * save system's input and draw hooks. The input block passes through InputStream, which forwards
 * each read and write to the save stream. When no virtual-key slots exist, saving writes an empty
 * block and loading only checks the block's layout without restoring anything.
 */
#include "shell/Run_Async.h"

#include "containers/Async_Events.h"
#include "library/Game_SaveLoad.h"
#include "library/Game_State.h"
#include "script/Code_Value.h"
#include "shell/IO_Main.h"
#include "shell/Run_Frame.h"
#include "shell/Run_Overlay.h"
#include "shell/Runner_Load.h"
#include "vm/Code_Function.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/World_Step.h"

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
    // A count outside 0 to kIOVirtualKeySlots is rejected. Each slot then holds two 16-bit values
    // and ten 32-bit words, so a count of 3 reads 3 × (4 + 40) = 132 bytes after the 8-byte
    // header.
    int32_t magic = 0, count = 0;
    if (!s->ReadS32(&magic) || magic != kIOSaveMagic || !s->ReadS32(&count) || count < 0 ||
        count > kIOVirtualKeySlots)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        int16_t half;
        int32_t word;
        // Both halves go into the same variable because the values are only read past, never kept.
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
    // Writes the magic and a count of 0. CheckInput accepts this block without reading any slots.
    if (g_IOState.virtualKeys == nullptr) {
        stream.WriteS32(kIOSaveMagic);
        stream.WriteS32(0);
        return;
    }
    IO_SaveState(&stream);
}

static_assert(EVENT_OTHER == EVENT_OTHER_ASYNC, "asynchronous events are other events");

} // namespace

void Run_InstallAsyncAndSave()
{
    // The instances member is assigned after this call.
    Async_InstallHooks();
    // An asynchronous event reaches every instance whose object has it, made
    // before this dispatch began.
    g_AsyncHooks.instances = HandleOtherEventOnListed;
    g_RunPhaseHooks.async = Async_ProcessRequests;
    g_RunPhaseHooks.applyQueuedLoad = [] { Game_ApplyQueuedLoad(); };
    g_GameSaveHooks.saveInput = SaveInput;
    g_GameSaveHooks.checkInput = CheckInput;
    g_GameSaveHooks.loadInput = LoadInput;
    // The save system reads and sets the run's draw flag only through these two lambdas.
    g_GameSaveHooks.drawEnabled = [] { return g_RunDrawEnabled; };
    g_GameSaveHooks.setDrawEnabled = [](bool on) { g_RunDrawEnabled = on; };
    g_GameState.gameId = static_cast<int32_t>(Runner_Header().gameId);
    Overlay_InstallHooks();
}
