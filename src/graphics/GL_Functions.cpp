/*
 * Fills g_GL at run time: GL_LoadFunctions expands the KILN_GL_FUNCTIONS list, asks the caller's
 * loader for each gl-prefixed name, retries the framebuffer names with an EXT suffix, and stores
 * or reports each result without stopping at a miss. GL_LoadFunctionsFromLibrary supplies its own
 * loader by opening the system GL library and keeping its glXGetProcAddressARB in a file-level
 * pointer that LibraryLoader calls through.
 */
#include "graphics/GL_Functions.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "foundation/Support_Console.h"

GLFunctions g_GL;

namespace {

// Framebuffer objects came to GL 2.1 drivers as an extension; a driver that
// lacks the core names still serves the EXT ones with the same signatures.
void* LoadWithFallback(GLProcLoader loader, const char* name)
{
    void* p = loader(name);
    if (p != nullptr)
        return p;
    // Only these names get a second lookup; any other name the loader cannot resolve is returned
    // as null straight away.
    static const char* const kExtNamed[] = {
        "glGenFramebuffers", "glDeleteFramebuffers", "glBindFramebuffer", "glFramebufferTexture2D",
        "glCheckFramebufferStatus", "glGenRenderbuffers", "glDeleteRenderbuffers", "glBindRenderbuffer",
        "glRenderbufferStorage", "glFramebufferRenderbuffer"};
    for (const char* ext : kExtNamed) {
        if (std::strcmp(ext, name) == 0) {
            char extName[64];
            // glBindFramebuffer becomes glBindFramebufferEXT; 64 bytes hold the longest listed
            // name with its suffix.
            std::snprintf(extName, sizeof extName, "%sEXT", name);
            return loader(extName);
        }
    }
    return nullptr;
}

void* (*g_LibraryGetProc)(const GLubyte*) = nullptr;

void* LibraryLoader(const char* name)
{
    return g_LibraryGetProc(reinterpret_cast<const GLubyte*>(name));
}

}  // namespace

bool GL_LoadFunctions(GLProcLoader loader)
{
    if (loader == nullptr)
        return false;
    bool all = true;
#define KILN_GL_LOAD(ret, name, params)                                        \
    {                                                                          \
        void* p = LoadWithFallback(loader, "gl" #name);                        \
        if (p == nullptr) {                                                    \
            g_pConsole->Output("OpenGL: missing entry point %s\n", "gl" #name); \
            all = false;                                                       \
        } else {                                                               \
            g_GL.name = reinterpret_cast<ret(*) params>(p);                    \
        }                                                                      \
    }
    KILN_GL_FUNCTIONS(KILN_GL_LOAD)
#undef KILN_GL_LOAD
    return all;
}

bool GL_LoadFunctionsFromLibrary()
{
    // The resolver is looked up once and kept; if dlopen or dlsym fails it stays null, so a later
    // call tries again.
    if (g_LibraryGetProc == nullptr) {
        void* lib = dlopen("libGL.so.1", RTLD_NOW | RTLD_GLOBAL);
        if (lib == nullptr)
            lib = dlopen("libGL.so", RTLD_NOW | RTLD_GLOBAL);
        if (lib == nullptr)
            return false;
        g_LibraryGetProc = reinterpret_cast<void* (*)(const GLubyte*)>(dlsym(lib, "glXGetProcAddressARB"));
        if (g_LibraryGetProc == nullptr)
            return false;
    }
    return GL_LoadFunctions(LibraryLoader);
}
