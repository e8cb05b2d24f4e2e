// Fuzz target of the containers' text forms: the input names a container
// kind, the legacy flag and whether the rest is the text itself (the colon
// form of maps, stray characters) or the bytes of a stream to be spelled in
// hexadecimal. The reader must refuse what does not fit, never read past
// the text, never allocate beyond what the text can hold; whatever it
// accepts is written back and read again. A last path feeds the bytes to
// the device-bound map loader (a sealed text of this run's own secret, whose
// seeds the run script makes), which must refuse every change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "containers/DS_Grid.h"
#include "containers/DS_List.h"
#include "containers/DS_Map.h"
#include "containers/DS_JSON.h"
#include "containers/DS_Slots.h"
#include "containers/DS_Stack.h"
#include "foundation/Support_Seal.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Hashes.h"
#include "script/Code_GC.h"

namespace {

template <typename T>
void RoundTrip(T* container, const char* text, bool legacy)
{
    if (!container->Read(text, legacy))
        return;
    RValue written;
    SetUndefined(&written);
    container->Write(&written);
    container->Read(RefString_Text(written.pRefString), false);
    ReleaseValue(&written);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    Crc32_InitTable();
    GC_SetEnabled(true);
    GC_SetThreadRequested(false);
    GC_CreateGlobalObjects(0);
    GC_EndLoading();
    atexit([] { GC_CollectAll(); });
    // The sealed seed: a small map sealed under this run's secret.
    if (const char* seed = getenv("KILN_SEAL_SEED")) {
        static const char json[] = "{ \"a\": 1.0, \"b\": \"text\" }";
        std::string sealed;
        if (Seal_ForThisMachine(json, sizeof json, &sealed))
            if (FILE* f = fopen(seed, "wb")) {
                fputc(0xC0, f);
                fwrite(sealed.data(), 1, sealed.size(), f);
                fclose(f);
            }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t control = data[0];
    std::string text;
    if (control & 0x10) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        static const char* digits = "0123456789ABCDEF";
        for (size_t i = 1; i < size; ++i) {
            text.push_back(digits[data[i] >> 4]);
            text.push_back(digits[data[i] & 15]);
        }
    }
    const bool legacy = (control & 0x20) != 0;
    if ((control & 0xC0) == 0xC0) {
        std::string plain;
        if (Seal_Open(reinterpret_cast<const char*>(data + 1), size - 1, &plain) && !plain.empty() &&
            plain.back() == '\0') {
            const int32_t map = JSON_DecodeToDsMap(plain.c_str(), -1);
            if (map >= 0)
                DsMapDestroy(map);
        }
        return 0;
    }
    switch (control % 6) {
    case 0: { CDS_Stack s; RoundTrip(&s, text.c_str(), legacy); break; }
    case 1: { CDS_Queue q; RoundTrip(&q, text.c_str(), legacy); break; }
    case 2: { CDS_List l; RoundTrip(&l, text.c_str(), legacy); break; }
    case 3: {
        CDS_Map m(16);
        if (m.Read(text.c_str())) {
            RValue written;
            SetUndefined(&written);
            m.Write(&written);
            m.Read(RefString_Text(written.pRefString));
            ReleaseValue(&written);
        }
        break;
    }
    case 4: { CDS_Priority p; RoundTrip(&p, text.c_str(), legacy); break; }
    default: { CDS_Grid g(0, 0); RoundTrip(&g, text.c_str(), legacy); break; }
    }
    // Detached proxies and unreachable arrays are the collector's to free.
    static int runs = 0;
    if (++runs % 256 == 0)
        GC_CollectAll();
    return 0;
}
