// Fuzz target of the debugger's request reader: random requests (each input
// is one request as it arrives from a logged-in editor) against a
// builder-made game loaded through the runner's real loaders. Breakpoint
// addresses in a breakpoint request are taken as offsets into the game's
// script "tick", so that the fuzzer reaches real instruction words; every
// other pointer stays as the input says. Watches run their code, and the
// conditions a breakpoint request stores are run as the break handler runs
// them. Nothing a request holds may make the reader read past it or write
// anywhere but the reply.
//
// Input: byte 0 picks the format (bit 0: the layer model), the rest is the
// request, header included.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GameBuilder.h"
#include "containers/Buffer_Main.h"
#include "foundation/MemoryManager.h"
#include "net/Debug_NetworkInterface.h"
#include "net/Debug_Watch.h"
#include "net/Network_Protocol.h"
#include "net/Profiler.h"
#include "script/Code_Error.h"
#include "shell/Runner_Load.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Script_Class.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "world/Instance_Class.h"

namespace {

const char* const kGame =
    "header\n version 17\n major 2\n name \"fuzz\"\n rooms 0\nend\n"
    "code tick\n push.d 1\n conv.d.v\n pop.v.v global $n$\n push.s \"text\"\n conv.s.v\n popz.v\n exit.i\nend\n"
    "script tick tick\n";

uint8_t* g_image = nullptr;
uint64_t g_tick = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    g_RunnerStartCollectorThread = false;
    if (getenv("KILN_FUZZ_VERBOSE") == nullptr) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    if (!GameBuilder_Build(kGame, file, errors))
        abort();
    // The loaders keep pointers into the image: it lives for the run.
    g_image = static_cast<uint8_t*>(malloc(file.size()));
    memcpy(g_image, file.data(), file.size());
    if (!Game_LoadHeader(g_image, file.size()) || !Game_LoadChunks(g_image, file.size()) || !Script_Prepare()) {
        fprintf(stderr, "the fuzz game does not load\n");
        abort();
    }
    const CScript* script = Script_Count() > 0 ? GetScript(0) : nullptr;
    if (script == nullptr || script->GetCode() == nullptr || script->GetCode()->m_pCode == nullptr) {
        fprintf(stderr, "the fuzz game has no script\n");
        abort();
    }
    g_tick = uint64_t(reinterpret_cast<uintptr_t>(script->GetCode()->m_pCode->m_pCode));
    Profiler_Init(nullptr, 0, true, "fuzz", 6);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace net_protocol;
    if (size < 1 || size > (1u << 20))
        return 0;
    std::vector<uint8_t> request(data + 1, data + size);
    g_Debug = DebugState{};
    g_Debug.layered = (data[0] & 1) != 0;
    // A breakpoint request's addresses are offsets into "tick".
    if (request.size() >= 20 && Word(request.data() + 12) == 9) {
        size_t at = 20;
        for (uint32_t i = 0, n = Word(request.data() + 16); i < n && at + 12 <= request.size(); ++i) {
            uint64_t address;
            memcpy(&address, request.data() + at, 8);
            address = g_tick + (address & 0xFFFF);
            memcpy(request.data() + at, &address, 8);
            at += 12;
            if (g_Debug.layered && at + 4 <= request.size())
                at += 4 + Word(request.data() + at);
        }
    }
    IBuffer reply(1024, 1, 1);
    Debug_BuildReply(&reply, request.data(), int32_t(request.size()));
    // Conditions a breakpoint request stored are read and run as the break
    // handler runs them.
    for (VMBreakpoint& slot : g_VMBreakpoints)
        if (slot.address != -1 && slot.conditionCode != nullptr) {
            VMBuffer condition(slot.conditionCode, slot.conditionLength, false);
            Debug_EvaluateCondition(&condition);
            g_ErrorFlag = false;
        }
    // What a request changed is undone: the breakpoints are lifted and
    // freed, the game is not paused, restarts and steps are forgotten.
    Debug_ResetBreakpoints();
    BreakpointsSuspended = 0;
    StepRequest = VMStepRequest{};
    NewRoomCode = -1;
    Profiler_SetEnabled(false);
    return 0;
}
