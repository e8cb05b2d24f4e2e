// The registration lists of the built-in variable table and the rows that
// answer through the seams (Variable_BuiltIn_Rows.h): every row is registered
// at its fixed id now, whether its state is built or not, so that no id ever
// moves when a later unit takes a row over.
#include <cstddef>
#include <cstdint>

#include "library/Variable_BuiltIn.h"
#include "library/Variable_BuiltIn_Language.h"
#include "library/Variable_BuiltIn_Rows.h"
#include "library/Variable_BuiltIn_Seams.h"

namespace {

// The ids of a list, in list order.
#define KILN_ROW_ID(id, name, Fn, Owner) id,
// Each list macro takes three row forms (read-write, read-only, alias); here all three expand to
// the row's id, so each array holds every row of its list in list order, including aliases.
constexpr int32_t kInstanceIds[] = {KILN_BUILTIN_INSTANCE_ROWS(KILN_ROW_ID, KILN_ROW_ID, KILN_ROW_ID)};
constexpr int32_t kGlobalIds[] = {KILN_BUILTIN_GLOBAL_ROWS(KILN_ROW_ID, KILN_ROW_ID, KILN_ROW_ID)};
constexpr int32_t kOsIds[] = {KILN_BUILTIN_OS_ROWS(KILN_ROW_ID, KILN_ROW_ID, KILN_ROW_ID)};
constexpr int32_t kRollbackIds[] = {KILN_BUILTIN_ROLLBACK_ROWS(KILN_ROW_ID, KILN_ROW_ID, KILN_ROW_ID)};
#undef KILN_ROW_ID

// A list's ids run from first without a gap: its position is its id.
template <size_t N>
constexpr bool Dense(const int32_t (&ids)[N], int32_t first)
{
    // Example: ids {116, 117, 118} with first 116 pass at every i; {116, 118} fails at i = 1,
    // because 118 != 117.
    for (size_t i = 0; i < N; ++i)
        if (ids[i] != first + int32_t(i))
            return false;
    return true;
}

// These asserts stop the build if a row is added, dropped or moved out of place. The per-instance
// list must start at BUILTIN_ID_X and hold 91 ids, so its last id is 90.
static_assert(Dense(kInstanceIds, BUILTIN_ID_X) && sizeof kInstanceIds / sizeof(int32_t) == 91,
              "the per-instance rows are ids 0-90");
// The global list must start right after BUILTIN_ID_INFINITY, at 116. This leaves ids 91-115 for
// the language rows that RegisterLanguageBuiltinVariables adds first.
static_assert(Dense(kGlobalIds, BUILTIN_ID_INFINITY + 1) && kGlobalIds[0] == 116,
              "the global rows follow the language rows");
static_assert(Dense(kOsIds, BUILTIN_ID_FONT_TEXTURE_PAGE_SIZE + 1) && kOsIds[0] == BUILTIN_ID_OS_TYPE,
              "the platform rows follow the global rows");
// The rollback rows must start six ids after BUILTIN_ID_OS_TYPE, and the table must end six ids
// after the first rollback row.
static_assert(Dense(kRollbackIds, BUILTIN_ID_OS_TYPE + 6) && kRollbackIds[0] == BUILTIN_ID_ROLLBACK_CURRENT_FRAME &&
                  BUILTIN_ID_ROLLBACK_CURRENT_FRAME + 6 == BUILTIN_VARIABLE_ROWS,
              "the rollback rows close the table");

} // namespace

// ---- the seam rows -------------------------------------------------------------------------

#define KILN_DEFINE_GET(id, Fn, Owner)                                                \
    bool GV_##Fn(VXObjectBase* self, int32_t index, RValue* out)                      \
    {                                                                                 \
        return BuiltinVariables_State(BuiltinRowOwner::Owner).Get(id, self, index, out); \
    }
// A read-write row gets a GV_ and an SV_ function. Both forward its fixed id to whatever state is
// installed for its owner, so swapping the owner's state changes the answers without
// re-registering anything.
#define KILN_DEFINE_RW(id, name, Fn, Owner)                                                  \
    KILN_DEFINE_GET(id, Fn, Owner)                                                           \
    bool SV_##Fn(VXObjectBase* self, int32_t index, const RValue* value)                     \
    {                                                                                        \
        return BuiltinVariables_State(BuiltinRowOwner::Owner).Set(id, self, index, value);   \
    }
#define KILN_DEFINE_RO(id, name, Fn, Owner) KILN_DEFINE_GET(id, Fn, Owner)
// An alias defines nothing here but is registered read-write below with GV_/SV_ of its Fn. Its Fn
// must therefore be one that a read-write row defines.
#define KILN_DEFINE_ALIAS(id, name, Fn, Owner)
KILN_BUILTIN_INSTANCE_ROWS(KILN_DEFINE_RW, KILN_DEFINE_RO, KILN_DEFINE_ALIAS)
KILN_BUILTIN_GLOBAL_ROWS(KILN_DEFINE_RW, KILN_DEFINE_RO, KILN_DEFINE_ALIAS)
KILN_BUILTIN_OS_ROWS(KILN_DEFINE_RW, KILN_DEFINE_RO, KILN_DEFINE_ALIAS)
KILN_BUILTIN_ROLLBACK_ROWS(KILN_DEFINE_RW, KILN_DEFINE_RO, KILN_DEFINE_ALIAS)
#undef KILN_DEFINE_GET
#undef KILN_DEFINE_RW
#undef KILN_DEFINE_RO
#undef KILN_DEFINE_ALIAS

// ---- registration ---------------------------------------------------------------------------

#define KILN_REGISTER_RW(id, name, Fn, Owner) RegisterBuiltinVariable(name, GV_##Fn, SV_##Fn);
#define KILN_REGISTER_RO(id, name, Fn, Owner) RegisterBuiltinVariable(name, GV_##Fn, nullptr);

void RegisterInstanceBuiltinVariables()
{
    KILN_BUILTIN_INSTANCE_ROWS(KILN_REGISTER_RW, KILN_REGISTER_RO, KILN_REGISTER_RW)
}

void RegisterGlobalBuiltinVariables()
{
    // This is taken before any global row is registered, so it is the id argument_relative will
    // get; after the 91 instance rows it is 91.
    FirstGlobalBuiltinId = BuiltinVariableCount();
    // The order here must match the static asserts above: language rows 91-115, then the global,
    // platform and rollback rows. Registering a list out of order would give its rows ids other
    // than the ones their seam functions forward.
    RegisterLanguageBuiltinVariables();
    KILN_BUILTIN_GLOBAL_ROWS(KILN_REGISTER_RW, KILN_REGISTER_RO, KILN_REGISTER_RW)
    RegisterOsBuiltinVariables();
    RegisterRollbackVariables();
}

void RegisterOsBuiltinVariables()
{
    KILN_BUILTIN_OS_ROWS(KILN_REGISTER_RW, KILN_REGISTER_RO, KILN_REGISTER_RW)
}

void RegisterRollbackVariables()
{
    KILN_BUILTIN_ROLLBACK_ROWS(KILN_REGISTER_RW, KILN_REGISTER_RO, KILN_REGISTER_RW)
}

#undef KILN_REGISTER_RW
#undef KILN_REGISTER_RO
