// External calls: script values marshalled into a native call of a bound
// library function, and its result back into a script value.
//
// The call itself is a typed call picked by the signature: for 0 to 4
// arguments each is a double or a text pointer and the result a double or a
// text (the 62 signatures are instantiated below from one template), for 5 to
// 16 arguments all are doubles. Nothing is allocated for a real result.
#include <utility>

#include "foundation/MemoryManager.h"
#include "script/Code_Builtin.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "vm/Extension_Libraries.h"

namespace {

// A text argument passes a const char*, a number a double, in declared order.
template <typename R, int N, typename... Done>
R CallMixed(void* entry, const int32_t* isText, const double* numbers, const char* const* texts, Done... done)
{
    // i counts the arguments gathered so far; each step appends argument i as texts[i] or
    // numbers[i] by isText. For example, N=2 with isText {1,0} ends in a call through R(*)(const
    // char*, double). Each level branches two ways, so N arguments instantiate 2^N signatures per
    // result type.
    constexpr int i = sizeof...(Done);
    if constexpr (i == N) {
        return reinterpret_cast<R (*)(Done...)>(entry)(done...);
    } else {
        if (isText[i] != 0)
            return CallMixed<R, N>(entry, isText, numbers, texts, done..., texts[i]);
        return CallMixed<R, N>(entry, isText, numbers, texts, done..., numbers[i]);
    }
}

// Any count above 3 takes the 4-argument form; Dispatch only calls this with argc below 5.
template <typename R>
R CallMixedN(int argc, void* entry, const int32_t* isText, const double* numbers, const char* const* texts)
{
    switch (argc) {
    case 0: return CallMixed<R, 0>(entry, isText, numbers, texts);
    case 1: return CallMixed<R, 1>(entry, isText, numbers, texts);
    case 2: return CallMixed<R, 2>(entry, isText, numbers, texts);
    case 3: return CallMixed<R, 3>(entry, isText, numbers, texts);
    default: return CallMixed<R, 4>(entry, isText, numbers, texts);
    }
}

// Maps each index to double, so expanding the index pack gives a parameter list of that many
// doubles.
template <size_t I>
using Double = double;

template <typename R, size_t... I>
R CallNumbers(void* entry, const double* v, std::index_sequence<I...>)
{
    return reinterpret_cast<R (*)(Double<I>...)>(entry)(v[I]...);
}

template <typename R>
R CallNumbersN(int argc, void* entry, const double* v)
{
    // Any count above 15 takes the 16-argument form; Dispatch only comes here with argc of 5 or
    // more.
    switch (argc) {
    case 5: return CallNumbers<R>(entry, v, std::make_index_sequence<5>());
    case 6: return CallNumbers<R>(entry, v, std::make_index_sequence<6>());
    case 7: return CallNumbers<R>(entry, v, std::make_index_sequence<7>());
    case 8: return CallNumbers<R>(entry, v, std::make_index_sequence<8>());
    case 9: return CallNumbers<R>(entry, v, std::make_index_sequence<9>());
    case 10: return CallNumbers<R>(entry, v, std::make_index_sequence<10>());
    case 11: return CallNumbers<R>(entry, v, std::make_index_sequence<11>());
    case 12: return CallNumbers<R>(entry, v, std::make_index_sequence<12>());
    case 13: return CallNumbers<R>(entry, v, std::make_index_sequence<13>());
    case 14: return CallNumbers<R>(entry, v, std::make_index_sequence<14>());
    case 15: return CallNumbers<R>(entry, v, std::make_index_sequence<15>());
    default: return CallNumbers<R>(entry, v, std::make_index_sequence<16>());
    }
}

bool IsNumberKind(uint32_t kind)
{
    // A reference counts as a number and is read through GetArgReal.
    return kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64 || kind == VALUE_BOOL ||
           kind == VALUE_REF;
}

} // namespace

void ExternalCall_Dispatch(VXObjectBase* self, VXObjectBase* other, int32_t index, int argc, RValue* args,
                           RValue* result)
{
    // The result is real 0 first, so every early return leaves 0.
    SetReal(result, 0.0);
    const DLL_RFunction* f = ExternalCall_GetRecord(index);
    if (f == nullptr || f->handle == nullptr || f->entry == nullptr)
        return;
    // The built-in form gets the raw script arguments and writes the result itself; no argument
    // count is checked.
    if (f->form == EXTERNAL_FORM_BUILTIN) {
        reinterpret_cast<BuiltinFunction>(f->entry)(*result, reinterpret_cast<CInstance*>(self),
                                                    reinterpret_cast<CInstance*>(other), argc, args);
        return;
    }
    if (f->form != 0 && f->form != 1)
        return;
    // argc must equal the bound record's count exactly, and the upper bound keeps every index
    // inside numbers and texts.
    if (argc != f->argc || argc < 0 || argc > EXTERNAL_FLAG_COUNT - 1)
        return;

    double numbers[EXTERNAL_FLAG_COUNT] = {};
    const char* texts[EXTERNAL_FLAG_COUNT] = {};
    // Each argument fills numbers, texts or neither, and the other slot keeps 0 or null. The
    // callee gets whichever slot argIsText selects, not the one the value's kind filled: a string
    // passed where a double is declared arrives as 0.0.
    for (int i = 0; i < argc; ++i) {
        const uint32_t kind = args[i].kind & KIND_MASK;
        if (IsNumberKind(kind))
            numbers[i] = GetArgReal(args, i);
        // A raw pointer is matched on the full kind word and passed on as text.
        if (args[i].kind == VALUE_PTR)
            texts[i] = static_cast<const char*>(args[i].ptr);
        else if (kind == VALUE_STRING)
            texts[i] = args[i].pRefString != nullptr ? args[i].pRefString->text : nullptr;
    }

    // The kind is set from the declared result type before the call, with a zero payload.
    result->kind = f->resultIsText != 0 ? VALUE_STRING : VALUE_REAL;
    result->v64 = 0;
    // Under 5 arguments each may be text or double; from 5 on, all go as doubles and argIsText is
    // not consulted.
    if (argc < 5) {
        if (f->resultIsText != 0) {
            const char* text = CallMixedN<const char*>(argc, f->entry, f->argIsText, numbers, texts);
            if (text != nullptr)
                SetStringValue(result, text);
        } else {
            result->val = CallMixedN<double>(argc, f->entry, f->argIsText, numbers, texts);
        }
        return;
    }
    if (f->resultIsText != 0) {
        const char* text = CallNumbersN<const char*>(argc, f->entry, numbers);
        if (text != nullptr)
            SetStringValue(result, text);
    } else {
        result->val = CallNumbersN<double>(argc, f->entry, numbers);
    }
}
