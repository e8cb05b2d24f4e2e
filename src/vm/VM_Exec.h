// The interpreter: runs compiled code entries (CCode, Code_Main_Entries.h) on
// a stack machine. This folder owns the instruction format (VM_Instruction.h),
// the code entries and code buffers with their per-buffer handler tables, the
// interpreter stacks, the run loops, the call frames and the handlers of the
// instructions.
//
// Invariants (main thread only; nothing here is locked except the stack
// pool, whose "BucketMutex" guards taking and returning stack blocks):
// - every active ExecuteCode owns one VMRunContext, linked into the chain of
//   active contexts while it runs and unlinked on every way out, a native
//   exception included; g_pCurrentVMContext is the innermost;
// - the stack of an activation is one block that grows downwards from its
//   end; frames, arguments and try positions are kept as distances from the
//   block end (which growth preserves), never as pointers that outlive an
//   instruction: the block may move between two instructions;
// - stack items are packed without alignment (int32 and bool items take 4
//   bytes) and are read and written by byte address only;
// - at every instruction boundary the context's argument pointer and count
//   equal the globals g_VMArguments / g_VMArgumentCount;
// - a VMCallFrame starts with a marker, 0xAABBCCDD or (a frame that leaves
//   its caller's pointers out: FrameMarkerSame) 0xAABBCCDC; a frame
//   without one means the stack is corrupt and the program stops;
// - every frame lies directly below its own function's arguments (the
//   activation's own frame below the activation's), and a running context
//   always has a frame: ctx->args is the frame's end, so a frame finds its
//   caller's arguments just above its caller's frame (VMFrame_CallerArgs).
//
// Callers: the code-entry runner (RunCodeEntry), the JS-style call machinery
// and, through them, event dispatch and scripts. The neighbours above this
// layer (the variable and call instructions of later units, the debugger, the
// profiler, the string chunk, throw and try) reach in through the hook tables
// below, which they fill at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "script/Code_Object.h"
#include "script/Code_Value.h"
#include "script/Function_Value.h"
#include "vm/VM_Instruction.h"

class CCode;
class VMBuffer;
struct VMRunContext;
struct VMStreamOp;

// Every handler takes the instruction word, the stack pointer, the operand
// bytes and the run context, and returns the new stack pointer. The run loop
// has already moved the program counter past the word and its operand; a
// handler that jumps writes the context's program counter and next-handler
// index itself.
using VMHandler = uint8_t* (*)(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);

// ---- frames and contexts -------------------------------------------------------

constexpr uint32_t FrameMarker = 0xAABBCCDDu;
// The marker of a frame whose caller was running the callee's own code with
// no locals struct, in a code block where nothing changes self or other (a
// recursion through the stream's call record: VMStreamOp, VM_Stream.h). Such
// a frame leaves out self, other, code, buffer and locals: the caller had
// the callee's own self, other, code and buffer, which the callee cannot
// change, and no locals. Its readers take them from the callee's state
// (VMFrame_Caller). Only the lowest bit differs from FrameMarker.
constexpr uint32_t FrameMarkerSame = 0xAABBCCDCu;
inline bool VMFrame_IsMarker(uint32_t marker) { return (marker | 1u) == FrameMarker; }

// One try block of a frame (made with new by the try intrinsics; the frame
// owns it and deletes every record it still holds when it is left). Its
// positions are distances from the end of the stack block, which growth
// preserves (the contents move to the top end of a larger block).
struct TryRecord {
    TryRecord* next;            // enclosing record of the same frame
    VXObjectBase* self;
    VXObjectBase* other;
    int32_t stackPosition;      // block end - where the catch value goes above
    int32_t catchOffset;        // -1: none
    int32_t finallyOffset;      // -1: none
    int32_t argCount;
    int32_t argPosition;        // block end - the running function's arguments
};

// The frame of a script call, on the interpreter stack directly below the
// arguments of the function it belongs to. It saves the caller's state. Packed:
// a frame may sit at any byte address of the stack.
struct __attribute__((packed)) VMCallFrame {
    // The marker and the caller's program counter past the call: one word
    // that the plain call writes at once.
    uint32_t marker;             // FrameMarker
    int32_t savedPC;
    // The caller's argument count and locals flag, side by side as in the
    // context (VMRunContext::argCount): the plain call and return move them
    // as one word. The caller's arguments themselves lie above its frame.
    int32_t savedArgCount;
    int32_t savedLocalsNotOwned;
    // The link to the caller's frame and the code epoch of the stream call
    // (callRecord), one word that the plain call writes and its return
    // reads at once.
    int32_t prevFrameDistance;   // block end - caller's frame, -1 when none
    uint32_t callEpoch;
    int32_t spareWord;           // never written
    int32_t spareWord2;          // never written
    // These five and locals are not written in a frame marked
    // FrameMarkerSame: read them through VMFrame_Caller.
    VXObjectBase* self;
    VXObjectBase* other;
    CCode* code;                 // the caller's entry (its name and lines), null in the outermost frame
    VMBuffer* buffer;            // null in the outermost frame
    // The stream call's record (its caller goes on at the next record),
    // taken under the code epoch callEpoch; any other entry writes an epoch
    // that is not the current one, and so does a try record put on the
    // frame. Only the stream's return reads them.
    const VMStreamOp* callRecord;
    void* unused;                // never written
    void* unused2;               // never written (keeps the frame's size)
    TryRecord* tryRecords;       // this frame's try blocks (owned), or null
    VXObjectBase* locals;
    VXObjectBase* savedPrototype;  // self's prototype link; written only when the callee is a constructor
};
static_assert(sizeof(VMCallFrame) == 112, "a frame keeps whole values above it 16-byte aligned");
static_assert(offsetof(VMCallFrame, savedPC) == 4 && offsetof(VMCallFrame, savedLocalsNotOwned) ==
                                                       offsetof(VMCallFrame, savedArgCount) + 4,
              "the fields a plain call writes as one word lie side by side");
static_assert(offsetof(VMCallFrame, callEpoch) == offsetof(VMCallFrame, prevFrameDistance) + 4,
              "the link and the epoch lie side by side");

constexpr uint32_t VM_LOCAL_CELL_COUNT = 16;

// One bank of the cell cache of a context (see VMRunContext::cellBanks).
struct VMLocalCells {
    VXObjectBase* owner;
    uint32_t epoch;
    RValue* cells[VM_LOCAL_CELL_COUNT];
};

// One activation of ExecuteCode (kept in ExecuteCode's native frame).
struct VMRunContext {
    VMRunContext* newer;        // started from within this one, or null
    VMRunContext* older;        // current when this one started, or null
    uint8_t* stackBlock;
    VXObjectBase* locals;       // class "Locals"
    VXObjectBase* self;
    VXObjectBase* other;
    CCode* code;                // the running entry (its name and line information too)
    RValue* args;               // the running function's arguments
    int32_t argCount;
    // 1: supplied by the caller, or none taken; 0: made by this activation
    // or frame; VM_LOCALS_PENDING: the activation's own struct, not made yet.
    // (Just after the argument count, as a frame saves both.)
    int32_t localsNotOwned;
    VMCallFrame* frame;         // the running function's frame
    // The running code (its words and tables are read from it: a call
    // copies no more than the buffer); null when there is none.
    VMBuffer* buffer;
    int32_t blockSize;          // 16384 at first, growing by 16384
    uint8_t* blockEnd;          // stackBlock + blockSize (set with them)
    int32_t pc;                 // byte offset of the next instruction (the stream keeps its own place)
    int32_t nextHandler;        // index of the next instruction's handler
    int32_t depth;              // script frames above the activation's own
    int32_t codeLength;         // the buffer's whole instruction words only (0: no buffer)
    int32_t instrOffset;        // the instruction being executed
    // Set when an error in probe mode ended the run: its stack then holds no
    // result.
    bool ended;
    // Set by an exit at frame depth 0: the run leaves the result untouched.
    bool exited;
    // The arguments of the built-in in progress (distance of the first from
    // the block end, and their count; 0 when none): roots for a collection
    // that runs inside it.
    int32_t nativeArgsDistance;
    int32_t nativeArgCount;
    // The stack pointer the instruction at instrOffset started with, null
    // when not known (or when that frame's items were already given back by
    // an unwinding): where an unwinding starts reading the running frame's
    // items. The run loops set it with instrOffset; growth moves it.
    uint8_t* instrSp;
    // Set when the run stopped for a catch in an outer activation.
    bool stopped;
    // The cells of locals structs found so far, by slot (id less the first
    // local id), in two banks: the running struct's and the one it took
    // over from (a caller and its callee keep theirs across each call and
    // return). A cell stays in its map until it is freed, and a struct's
    // address can come back as another locals struct only through
    // CreateLocalsStruct (or Object_ReviveLocals, which gives a struct back
    // with the same cells): a bank holds while its owner is the running
    // locals struct and the epoch (g_ValueCellEpoch, which both advance)
    // has not moved. The owners are zeroed with the context.
    int32_t cellBank;           // the bank last used
    VMLocalCells cellBanks[2];
};

static_assert(offsetof(VMRunContext, localsNotOwned) == offsetof(VMRunContext, argCount) + 4,
              "a frame saves the argument count and the locals flag as one word");

// The caller's argument area of a script frame, as a distance from the
// block end (the caller's frame's end: see the invariants above); 0 when
// the frame names no caller frame.
inline int32_t VMFrame_CallerArgsDistance(const VMCallFrame* frame)
{
    const int32_t prev = frame->prevFrameDistance;
    return prev >= int32_t(sizeof(VMCallFrame)) ? prev - int32_t(sizeof(VMCallFrame)) : 0;
}

// What a frame saved of its caller, as every reader of frames sees it.
struct VMFrameCaller {
    VXObjectBase* self;
    VXObjectBase* other;
    CCode* code;
    VMBuffer* buffer;      // null: the activation's own frame (no caller)
    VXObjectBase* locals;
};

// The running function's own state (that of the function ctx->frame
// belongs to).
inline VMFrameCaller VMFrame_Running(const VMRunContext* ctx)
{
    return VMFrameCaller{ctx->self, ctx->other, ctx->code, ctx->buffer, ctx->locals};
}

// What frame saved of its caller. callee: the state of the function the
// frame belongs to: VMFrame_Running for the context's frame, and for each
// frame further out what this gave for the frame just inside it. A frame
// marked FrameMarkerSame saved none of it: its caller had the callee's
// self, other, code and buffer, and no locals struct.
inline VMFrameCaller VMFrame_Caller(const VMCallFrame* frame, const VMFrameCaller& callee)
{
    uint32_t marker;
    memcpy(&marker, frame, 4);
    if (marker == FrameMarkerSame)
        return VMFrameCaller{callee.self, callee.other, callee.code, callee.buffer, nullptr};
    return VMFrameCaller{frame->self, frame->other, frame->code, frame->buffer, frame->locals};
}

constexpr int32_t VM_FIRST_LOCAL_ID = 100000;

// The cell bank that holds for the running locals struct, or null.
inline RValue* const* VM_HeldCells(const VMRunContext* ctx)
{
    const VXObjectBase* locals = ctx->locals;
    if (locals == nullptr || locals->m_slotCount == 0)
        return nullptr;
    const VMLocalCells& last = ctx->cellBanks[ctx->cellBank];
    if (last.owner == locals && last.epoch == g_ValueCellEpoch)
        return last.cells;
    const VMLocalCells& other = ctx->cellBanks[ctx->cellBank ^ 1];
    if (other.owner == locals && other.epoch == g_ValueCellEpoch)
        return other.cells;
    return nullptr;
}

// ---- interpreter state -----------------------------------------------------------

extern VMRunContext* g_pCurrentVMContext;
// The running function's arguments: what the argument built-ins read.
extern RValue* g_VMArguments KILN_LINKED_IN;
extern int32_t g_VMArgumentCount KILN_LINKED_IN;

// Written by the exception dispatcher, taken by the run loop of the target
// context after the current instruction.
struct VMPendingCatch {
    bool pending;
    VMRunContext* target;
    uint8_t* stackPosition;     // the exception value goes 16 bytes below it
    RValue value;
    RValue* args;               // argument pointer and count to restore
    int32_t argCount;
};
extern VMPendingCatch g_VMPendingCatch KILN_LINKED_IN;

// Slot count of the "Locals" structs ExecuteCode makes: the VARI chunk's
// largest locals count (its loader sets it).
extern uint32_t g_VariLocalSlotCount;

// The debugger's string table of an expression it has the interpreter
// evaluate (push.ds), null outside such an evaluation.
extern const char* const* DebuggerStringTable;
extern int32_t DebuggerStringCount;

// ---- switches and hooks of the neighbours ----------------------------------------------

// What a script call tests of the rare switches below, as one word: bit 0
// tracing, bit 1 the profiler, bit 2 a run budget; zero while all are off.
// Every write of a switch goes through its assignment (or decrement)
// operator, which sets the word again from the three switches, so the word
// never disagrees with them.
extern uint32_t g_VMCallSwitches KILN_LINKED_IN;
constexpr uint32_t VM_SWITCH_TRACE = 1;
constexpr uint32_t VM_SWITCH_PROFILER = 2;
constexpr uint32_t VM_SWITCH_BUDGET = 4;
void VM_UpdateCallSwitches();

// A switch byte read as the byte it holds; each write updates
// g_VMCallSwitches.
struct VMSwitchByte {
    uint8_t value;
    VMSwitchByte& operator=(uint8_t on)
    {
        value = on;
        VM_UpdateCallSwitches();
        return *this;
    }
    VMSwitchByte& operator=(const VMSwitchByte&) = delete;
    operator uint8_t() const { return value; }
};

// "-trace" / the "Trace" key of options.ini: ExecuteCode prints
// "script = %s\n" and script calls "script call = %s\n".
extern VMSwitchByte TraceEnabled KILN_LINKED_IN;

// The profiler: a node of category 1 is open while a code entry runs, of
// category 0 around each built-in call.
extern VMSwitchByte ProfilerEnabled KILN_LINKED_IN;
struct VMProfilerHooks {
    void (*begin)(int32_t category, int32_t id) = nullptr;  // Profiler_Begin
    void (*end)() = nullptr;                                // Profiler_End
    void (*setPaused)(bool paused) = nullptr;               // Profiler_SetPaused
};
extern VMProfilerHooks g_VMProfiler;

// The engine sections of category 6.
enum ProfilerSection : int32_t {
    PROF_HANDLE_COLLISION = 0,
    PROF_COLLISION_INSTANCE = 1,
    PROF_COMPUTE_BBOX = 2,
    PROF_PRECISE_COLLISION = 3,
    PROF_HANDLE_STEP = 4,
    PROF_INSTANCE_MOVEMENT = 5,
    PROF_PHYSICS_UPDATE = 6,
    PROF_UPDATE_ACTIVE_LISTS = 7,
    PROF_HANDLE_ALARM = 8,
    PROF_HANDLE_MOUSE = 9,
    PROF_HANDLE_OTHER = 10,
    PROF_PARTICLES = 11,
    PROF_DRAW_ROOM = 12,
    PROF_DRAW_THE_ROOM = 13,
    PROF_GRAPHICS_FLUSH = 14,
    PROF_SPRITE_DRAW = 15,
    PROF_SPRITE_DRAW_SIMPLE = 16,
    PROF_SOUND_TICK = 17,
    PROF_PROCESS_MESSAGES = 18,
    PROF_MAINLOOP = 19,
    PROF_ROOM_SPEED_SYNC = 20,
    PROF_DO_A_STEP = 21,
    PROF_ROUND_TRIP = 22,
    PROF_PROFILE_CODE = 23,
    PROF_TICK_DEBUGGER = 24,
    PROF_START_FRAME = 25,
    PROF_END_FRAME = 26,
    PROF_SECTION_COUNT = 27,
};

// An engine section of the profiler around a scope, opened only while the
// profiler is active this frame and closed on every way out.
class VMProfilerSection {
public:
    explicit VMProfilerSection(int32_t section)
        : m_open(ProfilerEnabled != 0 && g_VMProfiler.begin != nullptr && g_VMProfiler.end != nullptr)
    {
        if (m_open)
            g_VMProfiler.begin(6, section);
    }
    ~VMProfilerSection()
    {
        if (m_open)
            g_VMProfiler.end();
    }
    VMProfilerSection(const VMProfilerSection&) = delete;
    VMProfilerSection& operator=(const VMProfilerSection&) = delete;

private:
    bool m_open;
};

// Where an instruction lies in the source (line information of the debug
// companion file).
struct VMSourceLine {
    const char* scriptName;
    int32_t line;
    const char* sourceText;  // the text of that line
};

struct VMHooks {
    // ReferenceError script exception (JS_ThrowReferenceError). It returns
    // when a try record takes it; the handler then returns at once. Default:
    // the text is raised as a runtime error.
    void (*throwReferenceError)(const char* message) = nullptr;
    // Hands a runtime error's value to the script-exception dispatcher
    // (JS_ThrowValue) when a frame has a try record. Default: none (no try
    // records exist without it).
    void (*throwValue)(const RValue* value) = nullptr;
    // Text of an entry of the game's string chunk (push.s). Default: none
    // (the pushed string is empty).
    const char* (*stringText)(int32_t index) = nullptr;
    // The property named exists on the object or along its prototype chain
    // (the in operator). Default: own members, then the prototypes'.
    bool (*hasProperty)(VXObjectBase* object, const char* name) = nullptr;
    // The shared "Object" prototype and the struct own-property hook that a
    // statics struct takes. Defaults: no prototype, no hook.
    VXObjectBase* (*objectPrototype)() = nullptr;
    GetOwnPropertyHook structGetOwnProperty = nullptr;
    // Source line of a code position; false without line information.
    bool (*sourceLine)(const VMBuffer* lineInfo, const char* source, int32_t offset, VMSourceLine* out) = nullptr;
    // The array, statics and owner sub-operations of break (0xFFF6-0xFFFF).
    // Default: VM_BreakOperation.
    VMHandler breakOperation = nullptr;
    // The variable form of push (t1 = ".v"). Default: PushVariableRef.
    VMHandler pushVariable = nullptr;
};
extern VMHooks g_VMHooks KILN_LINKED_IN;

// The handlers the per-instruction tables take for the common cases, filled
// by the units that own them; null: the generic handler.
uint8_t* PopLocalFast(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* CallBuiltinDirect(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* CallScriptDirect(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
struct VMSpecialHandlers {
    VMHandler popLocalFast = PopLocalFast;  // pop.v.v to a local with an operand
    VMHandler callBuiltinDirect = CallBuiltinDirect;  // call.i below 100000
    VMHandler callScriptDirect = CallScriptDirect;    // call.i 100000-499998
};
extern VMSpecialHandlers g_VMSpecialHandlers;

// The ordinary run loop runs the translated stream (VM_Stream.h) when on (at
// start); off: every instruction goes through its handler (the suites run in
// both modes).
extern bool g_VMFastOps;
// A bound on what the stream runs, for a caller that must stop code that
// never ends (the bytecode fuzz target; the debugger's loop is bounded by its
// step hook instead). 0: no bound (the product's setting). Above 0: every
// call, backward branch and handler the stream runs takes one; the one that
// takes the last calls g_VMRunBudgetSpent with the context's pc and
// instruction offset naming that instruction, which is expected to end the
// run by throwing (as a step hook does). If it returns, the run goes on
// without a bound.
struct VMRunBudgetCount {
    int64_t value;
    VMRunBudgetCount& operator=(int64_t count)
    {
        value = count;
        VM_UpdateCallSwitches();
        return *this;
    }
    VMRunBudgetCount& operator=(const VMRunBudgetCount&) = delete;
    // Takes one; the last one taken updates g_VMCallSwitches.
    int64_t operator--()
    {
        if (--value == 0)
            VM_UpdateCallSwitches();
        return value;
    }
    operator int64_t() const { return value; }
};
extern VMRunBudgetCount g_VMRunBudget KILN_LINKED_IN;
extern void (*g_VMRunBudgetSpent)();
// The plain-number paths of the typed add, sub, mul, mod and set (the rules
// of VM_Exec_Plain.h): the result's address, or null when the operands are
// not plain numbers (or the divisor is zero), nothing changed.
uint8_t* VM_PlainAdd(uint32_t w, uint8_t* sp);
uint8_t* VM_PlainSub(uint32_t w, uint8_t* sp);
uint8_t* VM_PlainMul(uint32_t w, uint8_t* sp);
uint8_t* VM_PlainMod(uint32_t w, uint8_t* sp);
uint8_t* VM_PlainSet(uint32_t w, uint8_t* sp);
// The plain paths of push.v (a whole own variable holding a plain value, a
// string or, with the collector on, a struct) and of pop.v.v to a whole own
// member of a struct self or other; null: the general path.
uint8_t* VM_PlainPushVariable(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* VM_PlainPopMember(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);

// The opcode table, indexed by the low 5 bits of the opcode byte. The
// variable, call, return and with-block units fill their rows at start-up
// (before any buffer prepares its tables); the rows they have not filled
// raise "Unhandled instruction" errors.
extern VMHandler g_VMOpcodeHandlers[VMH_COUNT];

// ---- the debugger ---------------------------------------------------------------------

// Non-null while the debugger server exists: ExecuteCode then runs
// RunLoopDebug, and a break may pause.
struct VMDebuggerInterface {
    void (*waitWhilePaused)() = nullptr;                 // Debug_WaitWhilePaused
    double (*evaluateCondition)(VMBuffer* code) = nullptr;  // Debug_EvaluateCondition
};
extern VMDebuggerInterface* DebuggerActive;

// A step request of the debugger: mode -1 none, 0 next line anywhere, 1 next
// line not deeper than the start, 2 first line outside the starting code
// entry not deeper than the start.
struct VMStepRequest {
    int32_t mode = -1;
    CCode* code = nullptr;    // where the step started
    int32_t line = -1;
    int32_t depth = 0;        // sum over the contexts of (frame depth + 1)
    uint8_t pauseRequested = 0;
};
extern VMStepRequest StepRequest;

// Set by the debugger: breakpoints stay lifted.
extern uint8_t BreakpointsSuspended;
// The header's layer-model word is above 1: breakpoint conditions are
// evaluated.
extern bool g_VMBreakpointConditions;

struct VMBreakpoint {
    uint32_t savedWord;
    intptr_t address;            // -1 when the record is free
    int32_t conditionLength;
    uint8_t* conditionCode;      // compiled condition, or null
};
constexpr int VM_BREAKPOINT_COUNT = 256;
extern VMBreakpoint g_VMBreakpoints[VM_BREAKPOINT_COUNT];

// Writes the break word over every used record's instruction (unless
// suspended); writes every saved word back; finds the record of an address.
void Debug_SetBreakpoints();
void Debug_RestoreBreakpoints();
VMBreakpoint* FindBreakpoint(const uint8_t* address);

// ---- entry points ----------------------------------------------------------------------

// First use: the stack pool and the hooks the script layer calls back
// through (call sites of error reports, probe-mode ends, the comparison
// epsilon of arrays). Start-up calls it; ExecuteCode does on first use.
void VM_Init();
// Installs this layer's hooks into the script layer's hook tables again.
void VM_InstallHooks();

// Runs the code entry to its end. The result, when given, receives the value
// a top-level ret leaves (bitwise); the argument array receives back the
// values the code left in its arguments. A script exception that no try
// record takes leaves as the native exception, the activation torn down.
void ExecuteCode(CCode* code, VXObjectBase* self, VXObjectBase* other, RValue* result, VXObjectBase* locals,
                 int argc, RValue* args);
void RunLoop(VMRunContext* ctx, RValue* result);

// One activation's set-up kept across a walk that runs code for one self
// after another (an event over the instances of a list): the stack block is
// taken once and given back when the walk ends, its outermost frame and the
// context's block fields written when it is taken; each run writes the rest
// of its context and the frame's caller argument count and epoch in place
// and, on the common way out (the code ran to its end at frame depth 0
// leaving nothing to tear down), only unlinks the context and restores the
// argument globals. Any other way out (an error, a
// native exception, a catch elsewhere, a grown stack, an owned locals
// struct, try records, held element arrays) tears the activation down as
// ExecuteCode does and gives the block back; the next run takes a new one.
// A run that the kept form does not cover (the debugger attached, tracing,
// the profiler on, arguments, the activation cap, the run already busy)
// is RunCodeEntry itself. Main thread only; the object lives in the walk's
// native frame.
class VMActivationRun {
public:
    VMActivationRun() = default;
    ~VMActivationRun();
    VMActivationRun(const VMActivationRun&) = delete;
    VMActivationRun& operator=(const VMActivationRun&) = delete;
    // RunCodeEntry(self, other, code, result) in every effect.
    void Run(VXObjectBase* self, VXObjectBase* other, CCode* code, RValue* result);

private:
    uint8_t* m_block = nullptr;
    bool m_busy = false;
    VMRunContext m_ctx;
};
void RunLoopDebug(VMRunContext* ctx, RValue* result);

// Enters a script's code: the n arguments at sp (argument 0 on top) become
// its argument area, a frame is written below them and the context switches
// to the callee. Returns the new stack pointer (the frame). The script call
// instructions build on it.
uint8_t* EnterScriptFrame(CCode* code, int argc, uint8_t* sp, VMRunContext* ctx, VXObjectBase* locals);
// Leaves the current script frame (releases the callee's arguments, locals and
// try records, restores the caller). Returns the address just past the
// callee's argument area.
uint8_t* PopFrameAtEnd(VMRunContext* ctx);
// Unwinding on an error or a throw: what the operand stacks of the frames
// left still hold (values, strings, with-block lists) is given back once.
// An unwinding starts at the instruction in progress (instrOffset and
// instrSp); the items that instruction takes off the stack are its
// handler's (released before it raises, or passed on), so only the items
// below them are released. The packed stack does not say what its items
// are: the verifier's typed stack at the instruction does, and nothing is
// released (a leak rather than a wrong release) where the code does not
// verify or the stack does not match it byte for byte.
struct VMUnwindPoint {
    uint8_t* low;      // the running frame's top item (or just past a call's operands)
    int32_t offset;    // the instruction in progress in the running frame
    bool atEntry;      // low is the stack that instruction started with
};
VMUnwindPoint VM_UnwindStart(const VMRunContext* ctx);
// Releases the running frame's items that lie below limit (the position a
// catch resumes at; the frame's address for every item) and leaves the
// frame (PopFrameAtEnd); returns the caller's point.
VMUnwindPoint VM_UnwindLeaveFrame(VMRunContext* ctx, const VMUnwindPoint& point);
void VM_UnwindRelease(VMRunContext* ctx, const VMUnwindPoint& point, const uint8_t* limit);
// Leaves every script frame of the context and releases the items of all
// of them and of its own frame (a run ended by an error, a native
// exception or a catch elsewhere).
void VM_UnwindAll(VMRunContext* ctx);

// Stops the program when the frame's marker is wrong.
void VMFrame_Check(const VMCallFrame* frame);

// Lets go of the strings push.s shares, one per string index (each is made
// again at its next push): for when the string chunk goes or the texts
// behind g_VMHooks.stringText change (a change of the hook itself is seen).
void VM_ReleaseSharedStrings();
// The string push.s pushes for a string index, with one more reference for
// the caller.
RefString* VM_SharedString(int32_t index);
// A new string (count 1) of the left string followed by the shared string
// of the index, which is used as the table holds it (no reference taken or
// dropped). Null when the index has no shared string yet (its first push.s
// makes it), for a length past what a string holds, and when memory runs
// out: the instructions' own handlers then take it. Never raises.
RefString* VM_JoinShared(const RefString* left, int32_t index);
// add of two strings (string items or string values, in any pairing) as the
// typed rule does it: the concatenation replaces both operands, a value when
// either is a value. Null, with the stack untouched, for any other operands
// (and when memory runs out): the handler's general path takes them.
uint8_t* VM_AddStrings(uint32_t w, uint8_t* sp);

// The arrays behind element references (pushac until popaf or pushaf takes
// the reference) are roots: code between the two may drop every other
// reference and a collection may run. Hold records the array of the
// reference at slot; Release forgets it when the slot's reference is used;
// Drop forgets every record of an activation that ends.
void VM_HoldElementArray(VMRunContext* ctx, const uint8_t* slot, VXObjectBase* array);
void VM_ReleaseElementArray(VMRunContext* ctx, const uint8_t* slot);
void VM_DropElementArrays(const VMRunContext* ctx);
// The collector's hook (g_GCHooks.greyInterpreterRoots).
void VM_GreyInterpreterRoots();

// A new owned "Locals" struct of the slot count: one an ended call left
// (Object_TakeIdleLocals), else CreateLocalsStruct.
VXObjectBase* VM_NewLocals(uint32_t slotCount);
// Releases an owned "Locals" struct at once: its members released and the
// struct freed, or kept for the next call (Object_KeepIdleLocals).
void VM_FreeLocals(VXObjectBase* locals);

// An activation started without a given locals struct makes its own only
// when an instruction first reaches its locals (most event code never
// does): until then locals is null and localsNotOwned says so. The struct
// made then is the one the activation would have made at its start (the
// local-slot count of the variable chunk, owned, freed at its end).
constexpr int32_t VM_LOCALS_PENDING = 2;
void VM_MakePendingLocals(VMRunContext* ctx);
// The running locals struct, made first when it is still pending.
inline VXObjectBase* VM_RunningLocals(VMRunContext* ctx)
{
    if (__builtin_expect(ctx->localsNotOwned == VM_LOCALS_PENDING, 0))
        VM_MakePendingLocals(ctx);
    return ctx->locals;
}

// Reads the item of the given type at item as a value (strings without a
// reference); returns the address past the item.
const uint8_t* ItemToValue(RValue* out, uint32_t type, const uint8_t* item);

// The instruction index of a byte offset of the running code, or -1 when no
// instruction starts there; the code length itself gives the instruction
// count.
int32_t VM_InstructionIndex(const VMRunContext* ctx, int32_t offset);

// The handler of a row that no unit has filled yet.
uint8_t* VM_UnhandledInstruction(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);

// ---- comparison tolerance ----------------------------------------------------------------

// The epsilon of the typed comparisons, 0.00001 at start. math_set_epsilon
// accepts values from 0 up to but not including 1 and stores 0 as 1e-11;
// returns false (nothing stored) for any other value.
extern double g_MathEpsilon KILN_LINKED_IN;
bool Math_SetEpsilon(double epsilon);
double Math_GetEpsilon();

// ---- handlers of this unit and of the arithmetic and comparison units -----------------------

uint8_t* PushVariable(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* PushImmediate(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
// The variable instructions (VM_Exec_Variables.cpp).
uint8_t* PushVariableRef(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* PushLocal(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* PushGlobal(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoPushBuiltin(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* PopVariable(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoDup(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
// Undefined targets of the variable instructions are tolerated (debug_event
// "VMBadRefsIgnore" / "VMBadRefsCrash"); off at start.
extern bool g_VMBadRefsIgnore;
uint8_t* DoPopNull(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoBreak(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoPopNullThenBreak(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);

uint8_t* DoConv(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoConvIntToValue(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoMul(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoDiv(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoRem(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoMod(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoAdd(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoSub(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoAnd(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoOr(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoXor(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoNeg(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoNot(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoShl(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoShr(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);

uint8_t* DoSet(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoBranch(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoBranchTrue(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoBranchFalse(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);

// ---- calls, returns, with-blocks and break operations (VM_Exec_Calls.cpp,
// VM_Exec_With.cpp, VM_Exec_Break.cpp) --------------------------------------------------------

// The game's scripts and extension functions live in tables above this layer;
// they answer through these hooks, which their loaders fill. Each may be null:
// no script exists, no extension function is called.
struct VMCallHooks {
    // The script of a script index, or null.
    void* (*scriptAt)(int32_t index) = nullptr;
    // The code entry of a script (null: the script has no code).
    CCode* (*scriptCode)(void* script) = nullptr;
    // Extension_CallFunction: calls extension function id; result stays
    // undefined when it returns nothing.
    void (*callExtension)(VXObjectBase* self, VXObjectBase* other, int32_t id, int argc, RValue* args,
                          RValue* result) = nullptr;
    // The instance an instance value (object index or instance id) names, for
    // a value call whose self is neither a struct nor a pointer. Null: none.
    VXObjectBase* (*objectFromIndex)(int32_t index) = nullptr;
    // The instances a with-block runs for, in run order before reversal
    // (list order), for the target -3 (all), an object index or an instance
    // id: up to capacity of them are written to out; returns how many there
    // are in all (the caller asks again with room for all when more). Null:
    // no instance exists.
    int32_t (*withInstances)(int32_t target, VXObjectBase** out, int32_t capacity) = nullptr;
};
extern VMCallHooks g_VMCallHooks;

// The array sub-operations of break: the reference to the element being
// built (current array), its save slot, both null when none.
extern RValue* g_VMCurrentArray;
extern RValue* g_VMSavedArray;

uint8_t* DoCall(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* CallBuiltinDirect(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
// What CallBuiltinDirect does for built-in index with argc arguments at sp,
// for a caller that decoded the instruction once (a translated stream).
uint8_t* VM_CallBuiltinIndex(int32_t index, int32_t argc, uint8_t* sp, VMRunContext* ctx);
uint8_t* CallScriptDirect(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
// Enters a script (null: "call to non-existent script\n"); a script without
// code leaves undefined in place of its arguments.
uint8_t* CallScript(void* script, int argc, uint8_t* sp, VMRunContext* ctx, VXObjectBase* locals);
// The call of a script whose code entry is already known (null, or code
// without a buffer: undefined in place of the arguments, which are
// released): what CallScript does once it has the code, for callers that
// resolved it once and keep it (a translated instruction stream). The trace
// line, then EnterScriptFrame. The common call (every declared argument
// given, headroom below them, no locals struct to make, no constructor, no
// profiler, a prepared buffer) runs without any call inside; it raises only
// as EnterScriptFrame does (a stack that cannot grow). Returns the new sp
// (the callee's frame); the context then runs the callee.
uint8_t* VM_CallScriptCode(CCode* code, int argc, uint8_t* sp, VMRunContext* ctx, VXObjectBase* locals);
// A value call (call.v) of the common kind: the function value a script
// method with neither bound arguments nor a declared length to look up
// (VM_MethodHoldsMembers), the
// call's self its bound struct or else the self value's object, its code
// found. VM_PlainMethodCall fills call and says whether the values at sp
// are such a call, reading only; the call itself then is: release both
// values, VM_CallMethodCode with the arguments at sp + 32.
struct VMPlainMethod {
    CScriptRef* method;
    VXObjectBase* callSelf;
    CCode* code;
};
// The same test on the function value f and the self value s wherever they
// lie (inline: the translated stream calls it on every method call).
// A value holding an object that is no method or function: a struct (or
// instance) a method can be bound to.
inline bool VM_IsStructValue(const RValue& v)
{
    return ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind != OBJECT_KIND_SCRIPTREF;
}
// The shared method prototype as last found with no member cell for
// "[[BoundArgs]]" or "length" (not even an unset one, so neither can take a
// value without a new member): its member map, the map's count and the
// method prototype epoch then. While all hold, nothing was added to the map
// (the count only grows while the epoch stays) and the object is still that
// prototype (the epoch moves when it is made or let go; a live method's
// prototype is live, so no other object has its address).
struct VMMethodPrototypeSeen {
    const VXObjectBase* prototype;
    const CPropertyMap* map;
    int32_t count;
    uint32_t epoch;
};
extern VMMethodPrototypeSeen g_VMMethodPrototypeSeen;
// The prototype's own look (a prototype with no seen record to match):
// whether it may hold "[[BoundArgs]]" or "length" (a member cell for either,
// or a flat member array); fills g_VMMethodPrototypeSeen when the prototype
// is the shared method prototype and holds neither.
bool VM_MethodPrototypeMayHoldCallMembers(const VXObjectBase* prototype);
// Whether a value call of the method must look up "[[BoundArgs]]" and
// "length" (own members, then the prototype's own): the method holds any
// member of its own, or its prototype may hold either name. Neither lookup
// can find anything otherwise, so a value call skips both; the shared
// method prototype (its "toString") is tested by its seen record.
inline bool VM_MethodHoldsMembers(const VXObjectBase* method)
{
    if (method->m_slots != nullptr || (method->m_pPropertyMap != nullptr && method->m_pPropertyMap->Count() > 0))
        return true;
    const VXObjectBase* prototype = method->m_prototype;
    if (prototype == nullptr)
        return false;
    const VMMethodPrototypeSeen& seen = g_VMMethodPrototypeSeen;
    if (__builtin_expect(prototype == seen.prototype && prototype->m_pPropertyMap == seen.map &&
                             seen.epoch == g_MethodPrototypeEpoch && seen.map->Count() == seen.count,
                         1))
        return false;
    return VM_MethodPrototypeMayHoldCallMembers(prototype);
}
// The test with the self value given as its object: selfObject is the
// object of a self value that holds a struct, an instance or a pointer (null
// when the self value holds none).
inline bool VM_PlainMethodFor(const RValue& f, VXObjectBase* selfObject, VMPlainMethod* call)
{
    if (ValueKind(f) != VALUE_OBJECT || f.pObj == nullptr || f.pObj->m_kind != OBJECT_KIND_SCRIPTREF)
        return false;
    auto* method = static_cast<CScriptRef*>(f.pObj);
    // Members may name bound arguments or a declared length: the handler's
    // case.
    if (method->m_script == nullptr || VM_MethodHoldsMembers(method))
        return false;
    VXObjectBase* callSelf = nullptr;
    const RValue& bound = method->m_boundSelf;
    if (VM_IsStructValue(bound)) {
        callSelf = bound.pObj;
    } else {
        if (selfObject == nullptr)
            return false;
        callSelf = selfObject;
    }
    CCode* code = g_VMCallHooks.scriptCode != nullptr ? g_VMCallHooks.scriptCode(method->m_script) : nullptr;
    if (code == nullptr)
        return false;
    call->method = method;
    call->callSelf = callSelf;
    call->code = code;
    return true;
}
inline bool VM_PlainMethodOf(const RValue& f, const RValue& s, VMPlainMethod* call)
{
    const bool holdsObject = ValueKind(s) == VALUE_OBJECT || ValueKind(s) == VALUE_PTR;
    return VM_PlainMethodFor(f, holdsObject ? s.pObj : nullptr, call);
}
inline bool VM_PlainMethodCall(const uint8_t* sp, VMPlainMethod* call)
{
    RValue f;
    RValue s;
    memcpy(static_cast<void*>(&f), sp, sizeof f);
    memcpy(static_cast<void*>(&s), sp + 16, sizeof s);
    return VM_PlainMethodOf(f, s, call);
}
// The end of a value call of a script method (call.v) once the method, the
// call's self and the method's code are known and the function and self
// values are gone: the callee's locals, the declared length (looked up only
// when anyMembers), the entry and the self switch. args holds the n
// arguments. Raises only as VM_CallScriptCode does (and when memory runs
// out making the locals).
uint8_t* VM_CallMethodCode(CScriptRef* method, VXObjectBase* callSelf, CCode* code, int32_t n, uint8_t* args,
                           VMRunContext* ctx, bool anyMembers);
// ret.v in a script frame (depth above 0): leaves the frame (as
// PopFrameAtEnd) and moves the value at sp to where the call's arguments
// ended; returns the new sp. At depth 0 the caller keeps the value as the
// activation's result instead (DoRet).
uint8_t* VM_ReturnValue(uint8_t* sp, VMRunContext* ctx);
// Bumped whenever a code entry or a script goes (and when the script table
// is rebuilt): a callee a translated stream resolved is trusted only while
// the count it was resolved under still holds, so a freed entry (even one
// whose address is reused) is never entered through a stale record.
extern uint32_t g_VMCodeEpoch KILN_LINKED_IN;
inline void VM_CodeChanged() { ++g_VMCodeEpoch; }
// The code entry a direct script call (call.i of function index m) enters
// today, through the call hooks as CallScriptDirect finds it; null when
// there is none (or it has no code). Never raises.
CCode* VM_ResolveScriptCall(int32_t m);
uint8_t* DoRet(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoExit(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoPushEnv(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
uint8_t* DoPopEnv(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
// The sub-operations 0xFFF6-0xFFFF of break (the default of the break hook).
uint8_t* VM_BreakOperation(uint32_t word, uint8_t* sp, const uint8_t* operand, VMRunContext* ctx);
// Whether the value can be called: a method, or a number naming a built-in
// or an existing script.
bool IsCallableValue(const RValue* value);
// Calls a method value (or a number naming a built-in or script, made a
// method first) from native code with the argument pointers; the result
// starts undefined. A callback-signature function gets the pointers as they
// are; anything else goes through the script-object call with copies.
RValue* CallMethodValue(VXObjectBase* self, VXObjectBase* other, RValue* result, int argc, const RValue* method,
                        RValue** args);
