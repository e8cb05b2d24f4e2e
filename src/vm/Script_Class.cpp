/*
 * CScript keeps the caller's name pointer and a code index; its destructor notifies the VM, then
 * deletes its code and frees its source text.
 */
#include "vm/Script_Class.h"

#include "foundation/MemoryManager.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"

CScript::CScript(const char* name, int32_t codeIndex) : m_codeIndex(codeIndex), m_pName(name)
{
}

CScript::~CScript()
{
    VM_CodeChanged();
    delete m_pCode;
    m_pCode = nullptr;
    if (m_pSourceText != nullptr)
        KILN_FREE(m_pSourceText);
    m_pSourceText = nullptr;
}
