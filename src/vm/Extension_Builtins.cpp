/*
 * Implements the extension built-ins and the package operations they share with the interface
 * table. Each built-in checks its argument count, turns the package name into an index with
 * Extension_FindPackage, and hands the result value to an Extension_Get* operation. Those
 * operations fetch the package through PackageOr, which leaves the result undefined for an unknown
 * index. Option values are decoded from base64 on every read and typed by the option's kind. The
 * struct and array forms of the options are built by reading each option in turn.
 */
#include "vm/Extension_Builtins.h"

#include <cstdlib>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Text.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Object.h"
#include "script/Code_Value.h"
#include "script/JS_Object.h"
#include "vm/Extension_Packages.h"

namespace {

void MakeArray(RValue* v)
{
    // Overwrites the value without releasing it; its one caller releases result just before.
    v->pArray = CreateArray();
    v->flags = 0;
    v->kind = VALUE_ARRAY;
}

// The package of an index, or null after leaving the result undefined.
const CExtensionPackage* PackageOr(int32_t index, RValue* result)
{
    // On a miss the old result is released and then set undefined. On a hit result is left as it
    // came, so callers release it before storing into it.
    const CExtensionPackage* p = Extension_Package(index);
    if (p == nullptr) {
        ReleaseValue(result);
        SetUndefined(result);
    }
    return p;
}

bool CheckCount(int argc, int wanted, const char* message)
{
    // Only the exact count passes. A wrong count raises the message as a runtime error and leaves
    // result untouched.
    if (argc == wanted)
        return true;
    RaiseRuntimeError("%s", message);
    return false;
}

void extension_exists(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!CheckCount(argc, 1, "extension_exists() - requires one argument to be passed in"))
        return;
    // Any index of 0 or more counts as existing. An unknown name gives a negative index and 0.0.
    SetReal(&result, Extension_FindPackage(GetArgString(args, 0)) >= 0 ? 1.0 : 0.0);
}

void extension_get_version(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!CheckCount(argc, 1, "extension_get_version() - requires one argument to be passed in"))
        return;
    // An unknown name gives an index outside the table, which PackageOr turns into an undefined
    // result.
    Extension_GetVersion(Extension_FindPackage(GetArgString(args, 0)), &result);
}

void extension_get_option_value(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!CheckCount(argc, 2, "extension_get_option_value() - requires two arguments to be passed in"))
        return;
    const int32_t index = Extension_FindPackage(GetArgString(args, 0));
    Extension_GetOptionValue(index, GetArgString(args, 1), &result);
}

void extension_get_options(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!CheckCount(argc, 1, "extension_get_options() - requires one argument to be passed in"))
        return;
    Extension_GetOptions(Extension_FindPackage(GetArgString(args, 0)), &result);
}

void extension_get_option_count(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!CheckCount(argc, 1, "extension_get_option_count() - requires one argument to be passed in"))
        return;
    Extension_GetOptionCount(Extension_FindPackage(GetArgString(args, 0)), &result);
}

void extension_get_option_names(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    if (!CheckCount(argc, 1, "extension_get_option_names() - requires one argument to be passed in"))
        return;
    Extension_GetOptionNames(Extension_FindPackage(GetArgString(args, 0)), &result);
}

} // namespace

const BuiltinEntry g_ExtensionBuiltins[] = {
    {"extension_exists", extension_exists, 1},
    {"extension_get_version", extension_get_version, 1},
    {"extension_get_option_value", extension_get_option_value, 2},
    {"extension_get_options", extension_get_options, 1},
    {"extension_get_option_count", extension_get_option_count, 1},
    {"extension_get_option_names", extension_get_option_names, 1},
};
const int32_t g_ExtensionBuiltinCount = int32_t(sizeof g_ExtensionBuiltins / sizeof g_ExtensionBuiltins[0]);

void Extension_GetVersion(int32_t index, RValue* result)
{
    const CExtensionPackage* p = PackageOr(index, result);
    if (p != nullptr)
        SetStringValue(result, p->version != nullptr ? p->version : "");
}

void Extension_GetOptionCount(int32_t index, RValue* result)
{
    const CExtensionPackage* p = PackageOr(index, result);
    if (p != nullptr) {
        // PackageOr leaves result as it came on success, so it is released here before the number
        // replaces it.
        ReleaseValue(result);
        SetReal(result, double(p->OptionCount()));
    }
}

void Extension_GetOptionValue(int32_t index, const char* option, RValue* result)
{
    // The result is made undefined first, so every early return answers undefined: an unknown
    // package, an unknown option, or an unknown kind below.
    ReleaseValue(result);
    SetUndefined(result);
    const CExtensionPackage* p = Extension_Package(index);
    if (p == nullptr)
        return;
    const CExtensionOption* o = p->OptionByName(option);
    if (o == nullptr)
        return;
    const char* encoded = o->value != nullptr ? o->value : "";
    const size_t length = strlen(encoded);
    // Every 4 base64 characters decode to at most 3 bytes, and the + 4 leaves room for the
    // terminator. Example: a 16-character value gives 16*3/4+4 = 16 bytes, of which at most 12 are
    // decoded data.
    const size_t capacity = length * 3 / 4 + 4;
    char* decoded = static_cast<char*>(KILN_ALLOC(capacity, true));
    Base64_Decode(encoded, int(capacity), decoded, true);
    // The last byte is forced to zero, so the text stays terminated even when the decoder fills
    // the whole buffer.
    decoded[capacity - 1] = '\0';
    switch (o->kind) {
    case EXTENSION_OPTION_TEXT:
        SetStringValue(result, decoded);
        break;
    case EXTENSION_OPTION_REAL:
        // strtof parses at float precision before widening to double. Text that does not start
        // with a number gives 0.
        SetReal(result, double(strtof(decoded, nullptr)));
        break;
    case EXTENSION_OPTION_BOOL:
        // Only the exact text True counts as true. Any other text, including true, gives 0.
        result->val = strcmp(decoded, "True") == 0 ? 1.0 : 0.0;
        result->flags = 0;
        result->kind = VALUE_BOOL;
        break;
    default:
        break;
    }
    KILN_FREE(decoded);
}

void Extension_GetOptions(int32_t index, RValue* result)
{
    const CExtensionPackage* p = PackageOr(index, result);
    if (p == nullptr)
        return;
    ReleaseValue(result);
    MakeStructValue(result);
    VXObjectBase* object = result->pObj;
    for (int32_t i = 0; i < p->OptionCount(); ++i) {
        const CExtensionOption* o = p->Option(i);
        // Nameless options are left out of the struct, while Extension_GetOptionNames lists them
        // as empty strings.
        if (o->name == nullptr)
            continue;
        // Of two options of one name the first one's value stands.
        if (object->HasMember(o->name))
            continue;
        // Each member's value goes through the same by-name decode as extension_get_option_value.
        // The temporary is released after AddValue has been given it.
        RValue value;
        SetUndefined(&value);
        Extension_GetOptionValue(index, o->name, &value);
        object->AddValue(o->name, &value, JS_ATTR_ALL);
        ReleaseValue(&value);
    }
}

void Extension_GetOptionNames(int32_t index, RValue* result)
{
    const CExtensionPackage* p = PackageOr(index, result);
    if (p == nullptr)
        return;
    ReleaseValue(result);
    MakeArray(result);
    for (int32_t i = 0; i < p->OptionCount(); ++i) {
        RValue name;
        // Every option gets an entry, with nameless ones as an empty string, so the array length
        // equals OptionCount.
        MakeStringValue(&name, p->Option(i)->name != nullptr ? p->Option(i)->name : "");
        Array_Push(result->pArray, &name);
        ReleaseValue(&name);
    }
}
