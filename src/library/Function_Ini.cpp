// The INI built-ins: one current IniFile or none.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/IniFile.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Various.h"
#include "library/Function_File.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"

namespace {

// The one open INI that every built-in below reads or changes. Opening another closes this one
// first, and closing writes it when it has changed.
IniFile* g_pCurrentIni = nullptr;

// Each group of built-ins raises its own message when no INI is open: reads and existence tests,
// writes, and deletions.
constexpr const char* kNoIniRead = "Trying to read from undefined INI file";
constexpr const char* kNoIniWrite = "Trying to write to undefined INI file";
constexpr const char* kNoIniChange = "Trying to change undefined INI file";

// The current INI, or null after raising the group's error.
IniFile* Current(const char* error)
{
    // Callers still check the null answer and return, so a built-in called with no INI open leaves
    // its result as it stood before the call.
    if (g_pCurrentIni == nullptr)
        RaiseRuntimeError("%s", error);
    return g_pCurrentIni;
}

// Renders the current INI, writes it when changed, destroys it; the text
// (KILN_FREE), or null when none was open.
char* CloseCurrent()
{
    if (g_pCurrentIni == nullptr)
        return nullptr;
    // The global is cleared before the INI is flushed and destroyed, so it is no longer current
    // while it is being torn down.
    IniFile* ini = g_pCurrentIni;
    g_pCurrentIni = nullptr;
    // Flush comes before Destroy and delete, since those end the object whose entries it renders.
    char* text = ini->Flush();
    ini->Destroy();
    delete ini;
    return text;
}

IniFile* NewIni()
{
    auto* ini = new IniFile();
    ini->Init();
    return ini;
}

// A string holding a NUL byte: its text would be cut there.
bool HoldsNul(const RValue& v)
{
    // Compares the stored length with the C length. For example, "a\0b" has length 3 but strlen
    // gives 1, so it is flagged. Values that are not strings always pass.
    return ValueKind(v) == VALUE_STRING && RefString_Length(v.pRefString) != std::strlen(RefString_Text(v.pRefString));
}

void Write(IniFile* ini, RValue* args, const char* value)
{
    // All three arguments are tested. For the real form the third is a number, so only the section
    // and key can fail.
    if (HoldsNul(args[0]) || HoldsNul(args[1]) || HoldsNul(args[2])) {
        // The entry is dropped with a console note rather than a runtime error, so the script
        // keeps running.
        g_pConsole->Output("INI: not writing an entry holding a NUL byte\n");
        return;
    }
    const std::string section = ValueToStdString(args[0]);
    const std::string key = ValueToStdString(args[1]);
    ini->WriteString(section.c_str(), key.c_str(), value);
}

} // namespace

void Ini_CloseCurrent()
{
    // The public close throws away the rendered text. When no INI was open, KILN_FREE is given
    // null.
    KILN_FREE(CloseCurrent());
}

void F_IniOpenFromString(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // A null text, as for a value that is not a string, opens an empty INI.
    const char* text = ValueStringText(args[0]);
    Ini_CloseCurrent();
    g_pCurrentIni = NewIni();
    g_pCurrentIni->OpenFromString(text != nullptr ? text : "");
}

void F_IniOpen(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const std::string name = ValueToStdString(args[0]);
    // An empty name leaves the current INI open and unchanged.
    if (name.empty())
        return;
    Ini_CloseCurrent();
    g_pCurrentIni = NewIni();
    g_pCurrentIni->Open(name.c_str(), false);
}

void F_IniClose(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    char* text = CloseCurrent();
    // The rendered text becomes the string result, empty when no INI was open, and the buffer is
    // then freed.
    ReleaseValue(&result);
    MakeStringValue(&result, text != nullptr ? text : "");
    KILN_FREE(text);
}

void F_IniReadString(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    IniFile* ini = Current(kNoIniRead);
    if (ini == nullptr)
        return;
    const std::string section = ValueToStdString(args[0]);
    const std::string key = ValueToStdString(args[1]);
    const IniEntry* entry = ini->FindEntry(section.c_str(), key.c_str());
    ReleaseValue(&result);
    // A missing entry answers the third argument, turned into text, as the default.
    MakeStringValue(&result, entry != nullptr ? entry->value : ValueToStdString(args[2]).c_str());
}

void F_IniReadReal(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // The default is set first, so it stands both when no INI is open and when the key is missing.
    SetResultReal(result, ValueToReal(args[2]));
    IniFile* ini = Current(kNoIniRead);
    if (ini == nullptr)
        return;
    const std::string section = ValueToStdString(args[0]);
    const std::string key = ValueToStdString(args[1]);
    if (const IniEntry* entry = ini->FindEntry(section.c_str(), key.c_str()))
        SetResultReal(result, AtofC(entry->value));
}

void F_IniWriteString(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    IniFile* ini = Current(kNoIniWrite);
    if (ini == nullptr)
        return;
    Write(ini, args, ValueToStdString(args[2]).c_str());
}

void F_IniWriteReal(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    IniFile* ini = Current(kNoIniWrite);
    if (ini == nullptr)
        return;
    // "%f" gives six decimals: 2.5 is written as "2.500000".
    char number[352];
    std::snprintf(number, sizeof number, "%f", ValueToReal(args[2]));
    Write(ini, args, number);
}

void F_IniKeyExists(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    IniFile* ini = Current(kNoIniRead);
    if (ini == nullptr)
        return;
    const std::string section = ValueToStdString(args[0]);
    const std::string key = ValueToStdString(args[1]);
    SetResultReal(result, ini->FindEntry(section.c_str(), key.c_str()) != nullptr ? 1.0 : 0.0);
}

void F_IniSectionExists(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    IniFile* ini = Current(kNoIniRead);
    if (ini == nullptr)
        return;
    SetResultReal(result, ini->FindSection(ValueToStdString(args[0]).c_str()) != nullptr ? 1.0 : 0.0);
}

void F_IniKeyDelete(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    IniFile* ini = Current(kNoIniChange);
    if (ini == nullptr)
        return;
    const std::string section = ValueToStdString(args[0]);
    const std::string key = ValueToStdString(args[1]);
    ini->DeleteKey(section.c_str(), key.c_str());
}

void F_IniSectionDelete(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    IniFile* ini = Current(kNoIniChange);
    if (ini == nullptr)
        return;
    ini->DeleteSection(ValueToStdString(args[0]).c_str());
}
