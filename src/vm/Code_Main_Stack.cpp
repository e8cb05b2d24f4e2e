// The interpreter's stacks: 16384-byte blocks carved from a pool of
// 32768-byte elements (31 to a pool, each aligned to its size), and their
// geometric growth (the block doubles, from a 16384-byte step) up to a cap.
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/MemoryManager_Bucket.h"
#include "script/Code_Error.h"
#include "vm/Code_Main_Entries.h"

namespace {

using StackBucket = CBucket<32768u, 1048576u, false>;
StackBucket* g_stackBucket = nullptr;
// The block VMStack_GiveTaken kept on this thread, or null (per thread: no
// locked instruction on the way in or out).
thread_local uint8_t* t_keptBlock = nullptr;

} // namespace

void VMStack_InitPool()
{
    if (g_stackBucket != nullptr)
        return;
    g_stackBucket = new StackBucket();
    g_stackBucket->Init();  // creates its "BucketMutex"
    Bucket_RegisterStackBucket(g_stackBucket);
}

uint8_t* VMStack_Take()
{
    if (uint8_t* kept = t_keptBlock) {
        t_keptBlock = nullptr;
        return kept;
    }
    VMStack_InitPool();
    // Without pooling (the sanitizer build) each stack is its own block, so
    // that the sanitizers see a stack overrun.
    if (MemoryManager_PoolingEnabled()) {
        if (void* element = g_stackBucket->Alloc(false))
            return static_cast<uint8_t*>(element);
    }
    return static_cast<uint8_t*>(KILN_ALLOC(VM_STACK_STEP, false));
}

void VMStack_Give(uint8_t* block)
{
    if (block == nullptr)
        return;
    // The pool takes back only its own elements (it walks its pools).
    if (g_stackBucket == nullptr || !g_stackBucket->Free(block))
        KILN_FREE(block);
}

void VMStack_GiveTaken(uint8_t* block)
{
    if (block == nullptr)
        return;
    if (!MemoryManager_PoolingEnabled()) {
        VMStack_Give(block);
        return;
    }
    uint8_t* previous = t_keptBlock;
    t_keptBlock = block;
    if (previous != nullptr)
        VMStack_Give(previous);
}

int32_t VMStack_PoolUsedCount()
{
    if (g_stackBucket == nullptr)
        return 0;
    uint8_t* kept = t_keptBlock;
    const bool keptPooled = kept != nullptr && g_stackBucket->Owns(kept);
    return g_stackBucket->UsedCount() - (keptPooled ? 1 : 0);
}

namespace {

// Replaces the block by one extra bytes larger, with the old contents at its
// top end; every pointer into the old block that outlives the instruction is
// moved by the same distance.
uint8_t* GrowBy(uint8_t* sp, VMRunContext* ctx, int32_t extra)
{
    uint8_t* oldBlock = ctx->stackBlock;
    const int32_t oldSize = ctx->blockSize;
    if (extra <= 0 || int64_t(oldSize) + extra > VM_STACK_MAX) {
        // Unbounded recursion: a script error, never a block past the cap.
        RaiseVMError(ctx, "stack overflow in %s", VM_CodeNameOr(ctx->code, "<unknown>"));
        return sp;
    }
    const int32_t newSize = oldSize + extra;
    auto* block = static_cast<uint8_t*>(KILN_ALLOC(size_t(newSize), false));
    if (block == nullptr) {
        // The memory manager has reported the exhaustion; in probe mode the
        // error ends the run, and its callers stop when it has ended.
        RaiseVMError(ctx, "Execution Error - interpreter stack cannot grow to %d bytes", newSize);
        return sp;
    }
    // Only the used part moves: from the stack pointer to the block end.
    const size_t used = size_t(oldBlock + oldSize - sp);
    memset(block, 0, size_t(newSize) - used);
    memcpy(block + newSize - used, sp, used);
    const ptrdiff_t delta = (block + extra) - oldBlock;
    auto moved = [&](auto* p) {
        auto* bytes = reinterpret_cast<uint8_t*>(p);
        if (bytes >= oldBlock && bytes <= oldBlock + oldSize)
            return reinterpret_cast<decltype(p)>(bytes + delta);
        return p;
    };
    ctx->frame = moved(ctx->frame);
    ctx->instrSp = moved(ctx->instrSp);
    ctx->args = moved(ctx->args);
    g_VMArguments = moved(g_VMArguments);
    ctx->stackBlock = block;
    ctx->blockSize = newSize;
    ctx->blockEnd = block + newSize;
    VMStack_Give(oldBlock);
    return sp + delta;
}

} // namespace

uint8_t* VMStack_Grow(uint8_t* sp, VMRunContext* ctx)
{
    if (sp - ctx->stackBlock >= VM_STACK_HEADROOM)
        return sp;
    // Geometric growth: deep recursion copies each byte a bounded number of
    // times; the cap turns runaway recursion into a script error.
    int64_t extra = ctx->blockSize >= VM_STACK_STEP ? ctx->blockSize : VM_STACK_STEP;
    if (ctx->blockSize + extra > VM_STACK_MAX)
        extra = VM_STACK_MAX - ctx->blockSize;
    return GrowBy(sp, ctx, static_cast<int32_t>(extra));
}

uint8_t* VMStack_Reserve(uint8_t* sp, VMRunContext* ctx, size_t bytes)
{
    const size_t have = size_t(sp - ctx->stackBlock);
    const size_t need = bytes + VM_STACK_HEADROOM;
    if (have >= need)
        return sp;
    const size_t steps = (need - have + VM_STACK_STEP - 1) / VM_STACK_STEP;
    if (steps > size_t((VM_STACK_MAX - ctx->blockSize) / VM_STACK_STEP)) {
        RaiseVMError(ctx, "stack overflow in %s", VM_CodeNameOr(ctx->code, "<unknown>"));
        return sp;
    }
    // At least doubling, as VMStack_Grow, within the cap.
    int64_t extra = int64_t(steps) * VM_STACK_STEP;
    if (extra < ctx->blockSize)
        extra = ctx->blockSize;
    if (ctx->blockSize + extra > VM_STACK_MAX)
        extra = VM_STACK_MAX - ctx->blockSize;
    return GrowBy(sp, ctx, static_cast<int32_t>(extra));
}
