// CScript: one named, callable entry of the game's script table (a script of
// the game, or a function or constructor defined inside one).
//
// A script is made by the SCPT reader from the entry's name and code index and
// gets its code entry when the game is prepared (Script_Prepare); it owns
// that code entry and deletes it with itself. The name points into the game
// data file, which outlives the table.
#pragma once

#include <cstdint>

class CCode;

// What a script implemented natively would carry; no bytecode script has
// one. FindScriptByFunction looks scripts up by it.
struct ScriptNativeRecord {
    void* function;
};

class CScript {
public:
    // codeIndex: the SCPT entry's second word, bit 31 (a constructor) kept.
    CScript(const char* name, int32_t codeIndex);
    // Deletes the code entry (and the source copy of a file without code).
    virtual ~CScript();
    CScript(const CScript&) = delete;
    CScript& operator=(const CScript&) = delete;

    CCode* GetCode() const { return m_pCode; }

    CCode* m_pCode = nullptr;                    // made by Script_Prepare; null before
    const ScriptNativeRecord* m_pNative = nullptr;  // null for bytecode scripts
    int32_t m_reserved0 = 0;
    int32_t m_codeIndex = 0;                     // CODE index; bit 31: a constructor
    const char* m_pName = nullptr;               // text inside the game data file
    int32_t m_reserved1 = 0;
    // A file without a CODE chunk carries the script's text instead of a code
    // index: an owned copy of it (null otherwise).
    char* m_pSourceText = nullptr;
};
