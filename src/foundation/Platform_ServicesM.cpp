// Linux system services (see Platform_ServicesM.h).
#include "foundation/Platform_ServicesM.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/IniFile.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"

#include <string>

// The window state starts with no display, window 0 and no pending size (-1), as its member
// initializers set. The window code fills it in later.
WindowStateT g_WindowState;
// Every hook starts null. Each caller below checks its hook and falls back to a neutral answer, so
// the services can be called before the window, graphics and extension subsystems have registered.
PlatformHooksT g_PlatformHooks;

namespace {

// Handed to callers as is. Platform_GetLanguage overwrites it in place when the environment's
// locale yields a name, and it stays "en" otherwise.
char s_language[3] = "en";
char s_region[3] = "us";
const char* s_tempDirectory = nullptr;  // this platform sets none

// These point at the header's default paths until the Platform_Set functions below redirect them
// to copies held in the std::string stores.
const char* s_urlOpener = kUrlOpener;
const char* s_machineIdFiles[2] = {kMachineIdFile, kDbusMachineIdFile};
const char* s_osVersionCommand = kOSVersionCommand;

// The device identifier handed to games and bound into their secure saves is
// this application's own hash of the machine id, so a game never learns the
// system-wide identifier itself.
constexpr char kDeviceIdApplication[] = "kiln-runner device identifier";

// A fresh copy of this is returned when neither machine-id file can be read or HMAC fails, so
// callers always get text to free.
constexpr char kNoDeviceId[] = "NOT YET SUPPORTED";

// Duplicates a NUL-terminated string into a KILN_ALLOC block of length + 1 bytes, terminator
// included. A null input gives null with nothing allocated.
char* CopyText(const char* text)
{
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    char* copy = static_cast<char*>(KILN_ALLOC(length + 1, false));
    memcpy(copy, text, length + 1);
    return copy;
}

// The name setlocale(LC_ALL, "") would report: one name when every category
// agrees, otherwise the composite list, which begins with "LC_CTYPE=".
bool LocaleName(locale_t locale, char out[3])
{
    // Every category a composite name can list. LC_CTYPE is among them and always compares equal
    // to itself.
    static const int kCategories[] = {LC_CTYPE,   LC_NUMERIC, LC_TIME,    LC_COLLATE,   LC_MONETARY,    LC_MESSAGES,
                                      LC_PAPER,   LC_NAME,    LC_ADDRESS, LC_TELEPHONE, LC_MEASUREMENT, LC_IDENTIFICATION};
    const char* first = nl_langinfo_l(NL_LOCALE_NAME(LC_CTYPE), locale);
    if (first == nullptr || first[0] == '\0') return false;
    const char* name = first;
    for (int category : kCategories) {
        const char* other = nl_langinfo_l(NL_LOCALE_NAME(category), locale);
        if (other == nullptr || strcmp(other, first) != 0) {
            name = "LC_CTYPE=";
            break;
        }
    }
    // Only the first two characters are kept, so "de_DE.UTF-8" gives "de". A one-character name
    // such as "C" copies its terminator into out[1], so out still reads "C".
    out[0] = name[0];
    out[1] = name[1];
    out[2] = '\0';
    return true;
}

// Reads at most 256 bytes of the file; false when it cannot be opened.
bool ReadMachineId(const char* path, char* out, size_t* length)
{
    // out must have room for 256 bytes. Reads retry on EINTR and stop at end of file or on any
    // other error, keeping what was read so far.
    if (path == nullptr) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t total = 0;
    while (total < 256) {
        ssize_t n = read(fd, out + total, 256 - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    // The files end in a line feed; the identifier is the text before it.
    while (total > 0 && (out[total - 1] == '\n' || out[total - 1] == '\r' || out[total - 1] == ' ')) --total;
    *length = total;
    return true;
}

bool HasScheme(const char* url, const char* scheme)
{
    return strncasecmp(url, scheme, strlen(scheme)) == 0;
}

}  // namespace

// Each call rereads the environment. The result always points at s_language, so text returned
// earlier changes with later calls.
const char* Platform_GetLanguage()
{
    // A private locale object built from the environment: the process locale,
    // and with it strtod and atof everywhere, stays as it is.
    locale_t locale = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
    if (locale != static_cast<locale_t>(nullptr)) {
        char name[3];
        if (LocaleName(locale, name)) memcpy(s_language, name, sizeof(name));
        freelocale(locale);
    }
    return s_language;
}

const char* Platform_GetRegion()
{
    return s_region;
}

double Platform_GetOSVersion()
{
    // Only the command's last output line is kept. Each line is copied whole, terminator included.
    FILE* pipe = popen(s_osVersionCommand, "r");
    if (pipe == nullptr) return -1.0;
    char last[256] = "";
    char line[256];
    while (fgets(line, sizeof(line), pipe) != nullptr) memcpy(last, line, sizeof(line));
    pclose(pipe);
    // Skip the label ("Release:" and the tab): everything above '9'.
    const char* p = last;
    while (*p != '\0' && static_cast<unsigned char>(*p) > '9') ++p;
    // The tab is below '9', so the loop stops on it, and atof skips it as leading whitespace
    // before parsing the number. Empty output leaves last empty, which gives 0.
    return atof(p);
}

char* Platform_GetDeviceId()
{
    char id[256];
    size_t length = 0;
    // The system machine id is tried first and the D-Bus copy second. Platform_SetMachineIdFiles
    // can change both paths.
    if (!ReadMachineId(s_machineIdFiles[0], id, &length) && !ReadMachineId(s_machineIdFiles[1], id, &length))
        return CopyText(kNoDeviceId);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // HMAC-SHA256 keyed with the machine id over the fixed application text gives a 32-byte
    // digest, which becomes 64 hex characters.
    if (HMAC(EVP_sha256(), id, static_cast<int>(length), reinterpret_cast<const unsigned char*>(kDeviceIdApplication),
             strlen(kDeviceIdApplication), digest, &digestLength) == nullptr)
        return CopyText(kNoDeviceId);
    char* text = static_cast<char*>(KILN_ALLOC(digestLength * 2 + 1, false));
    static const char kHex[] = "0123456789abcdef";
    // Two lowercase hex digits per byte, high nibble first: the byte 0xa7 becomes "a7". The caller
    // frees the result with KILN_FREE.
    for (unsigned int i = 0; i < digestLength; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    text[digestLength * 2] = '\0';
    return text;
}

int32_t Platform_GetGLInfo()
{
    const PlatformHooksT& hooks = g_PlatformHooks;
    if (hooks.dsMapCreate == nullptr || hooks.dsMapAddString == nullptr) return -1;
    // The map is created before the ds_map mutex is taken. Only the three string adds run under
    // it.
    int32_t map = hooks.dsMapCreate();
    static const char* const kKeys[] = {"gl_vendor_string", "gl_renderer_string", "gl_version_string"};
    if (hooks.dsMutexLock != nullptr) hooks.dsMutexLock();
    for (int i = 0; i < 3; ++i) {
        // Index i selects vendor, renderer and version, in the order of kKeys. A missing hook or a
        // null string stores an empty value.
        const char* value = hooks.glString != nullptr ? hooks.glString(i) : nullptr;
        char text[2048];
        // Strings longer than 2047 characters are cut to fit the 2048-byte buffer.
        snprintf(text, sizeof(text), "%.*s", 2047, value != nullptr ? value : "");
        hooks.dsMapAddString(map, kKeys[i], text);
    }
    if (hooks.dsMutexUnlock != nullptr) hooks.dsMutexUnlock();
    return map;
}

void Display_QuerySize()
{
    int width = 0;
    int height = 0;
    // On any failure the earlier display size is kept, not zeroed.
    if (g_WindowState.display == nullptr || g_PlatformHooks.queryScreenSize == nullptr ||
        !g_PlatformHooks.queryScreenSize(g_WindowState.display, &width, &height))
        return;
    g_pConsole->Output("sw=%d wh=%d\n", width, height);
    g_WindowState.displayWidth = width;
    g_WindowState.displayHeight = height;
}

int Display_GetWidth()
{
    return g_WindowState.displayWidth;
}

int Display_GetHeight()
{
    return g_WindowState.displayHeight;
}

double Display_GetDpiX()
{
    return g_WindowState.dpiX;
}

double Display_GetDpiY()
{
    return g_WindowState.dpiY;
}

double Platform_GetWindowWidth()
{
    return g_WindowState.scriptWindowWidth;
}

double Platform_GetWindowHeight()
{
    return g_WindowState.scriptWindowHeight;
}

void Platform_GetPointer(int* x, int* y)
{
    *x = 0;
    *y = 0;
    // Both coordinates stay 0 when there is no display, window or hook, or when the query fails.
    if (g_WindowState.display == nullptr || g_WindowState.window == 0 || g_PlatformHooks.queryPointer == nullptr)
        return;
    int px = 0;
    int py = 0;
    if (g_PlatformHooks.queryPointer(g_WindowState.display, g_WindowState.window, &px, &py)) {
        *x = px;
        *y = py;
    }
}

// Each of these queries the pointer anew, so reading x and y separately takes two queries and may
// see two different positions.
int Display_GetMouseX()
{
    int x, y;
    Platform_GetPointer(&x, &y);
    return x;
}

int Display_GetMouseY()
{
    int x, y;
    Platform_GetPointer(&x, &y);
    return y;
}

void Display_SetMouse(int x, int y)
{
    // The pointer is moved only while the window has focus.
    if (g_WindowState.display == nullptr || g_WindowState.window == 0 || !g_WindowState.hasFocus ||
        g_PlatformHooks.warpPointer == nullptr)
        return;
    g_PlatformHooks.warpPointer(g_WindowState.display, x, y);
}

bool FileExistsAnywhere(const char* name)
{
    // The save area is checked before the bundle; either one holding the name is enough.
    return SaveArea_FileExists(name) || Bundle_FileExists(name);
}

char* SaveArea_TempDirectory()
{
    // s_tempDirectory is null on this platform, so this returns null and allocates nothing.
    return CopyText(s_tempDirectory);
}

bool Platform_URLAllowed(const char* url)
{
    // Only web and mail links reach the desktop's opener; anything else (a
    // local file, a program's scheme, an option such as "--help") is refused.
    if (url == nullptr || url[0] == '-') return false;
    return HasScheme(url, "http://") || HasScheme(url, "https://") || HasScheme(url, "mailto:");
}

void Platform_OpenURL(const char* url)
{
    if (!Platform_URLAllowed(url)) {
        g_pConsole->Output("url_open: refused URL \"%s\"\n", url != nullptr ? url : "");
        return;
    }
    // Everything the children use is ready before fork: after it they only
    // fork, exec and exit.
    const char* program = s_urlOpener;
    // argv[0] and argv[1] are both the URL, so the opener receives the URL as its first argument.
    char* const argv[] = {const_cast<char*>(url), const_cast<char*>(url), nullptr};

    // The opener runs as a grandchild: the child exits at once and is reaped
    // here, so no zombie is left, and the grandchild belongs to init, which
    // reaps it whenever the desktop's opener ends. The game does not wait.
    pid_t child = fork();
    // In the child: fork again, then exit at once. _exit skips atexit handlers and stdio flushing,
    // which belong to the parent. Status 127 marks a failed execv and 1 a failed second fork;
    // neither is examined.
    if (child == 0) {
        pid_t opener = fork();
        if (opener == 0) {
            execv(program, argv);
            _exit(127);
        }
        _exit(opener < 0 ? 1 : 0);
    }
    // If the first fork failed, nothing was started and there is no child to wait for.
    if (child < 0) return;
    int status = 0;
    // Only the short-lived child is waited for; EINTR restarts the wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void ApplyLinuxOptions(IniFile* options)
{
    if (options == nullptr) return;
    const char* displayName = options->ReadString("Linux", "DisplayName", nullptr);
    if (displayName != nullptr) {
        // The previous name, owned by the window state, is freed only after its replacement is
        // stored.
        char* old = g_WindowState.displayName;
        g_WindowState.displayName = CopyText(displayName);
        if (old != nullptr) KILN_FREE(old);
        g_pConsole->Output("INI DisplayName=%s\n", displayName);
    }
    // Every section is scanned, not only "Linux". Each section naming PreGraphicsInitFile has its
    // file list run with the entry "PreGraphicsInitialisation" and its PreGraphicsInitArg, which
    // is empty when absent.
    for (IniSection* section = options->sections; section != nullptr; section = section->next) {
        const char* files = options->ReadString(section->name, "PreGraphicsInitFile", nullptr);
        if (files == nullptr || g_PlatformHooks.initFromFileList == nullptr) continue;
        const char* argument = options->ReadString(section->name, "PreGraphicsInitArg", "");
        g_PlatformHooks.initFromFileList(files, "PreGraphicsInitialisation", argument);
    }
}

void GraphicsResetM()
{
    WindowStateT& w = g_WindowState;
    g_pConsole->Output(
        "GraphicsResetM called with g_NewWindowWidth=%d g_NewWindowHeight=%d g_WindowWidth=%d g_WindowHeight=%d "
        "g_ClientWidth=%d g_ClientHeight=%d\n",
        w.newWindowWidth, w.newWindowHeight, w.windowWidth, w.windowHeight, w.clientWidth, w.clientHeight);
    // A pending size (neither dimension -1) becomes both the window and client size. It is reset
    // to -1 so a later reset does not rebuild again, and the screen is then rebuilt at that size.
    // The display-mode hook runs either way.
    if (w.newWindowWidth != -1 && w.newWindowHeight != -1) {
        w.windowWidth = w.clientWidth = w.newWindowWidth;
        w.windowHeight = w.clientHeight = w.newWindowHeight;
        w.newWindowWidth = -1;
        w.newWindowHeight = -1;
        Screen_Create(w.windowWidth, w.windowHeight);
    }
    if (g_PlatformHooks.applyDisplayMode != nullptr) g_PlatformHooks.applyDisplayMode();
}

void Screen_Create(int width, int height)
{
    WindowStateT& w = g_WindowState;
    if (g_PlatformHooks.createBlankCursor != nullptr) g_PlatformHooks.createBlankCursor();
    // In fullscreen, scripts see the display size rather than the requested one, yet the surface
    // is still created at width by height.
    if (w.fullscreen) {
        w.scriptWindowWidth = w.displayWidth;
        w.scriptWindowHeight = w.displayHeight;
    } else {
        w.scriptWindowWidth = width;
        w.scriptWindowHeight = height;
    }
    g_pConsole->Output("This is where it would have set them fullscreen= %d, they are %d,%d    displaywidth/h %d,%d\n",
                       w.fullscreen ? 1 : 0, width, height, w.displayWidth, w.displayHeight);
    // The old surface is released before the new one is made. The pointer is cleared so that a
    // missing create hook leaves it null.
    if (w.screenSurface != nullptr && g_PlatformHooks.releaseScreenSurface != nullptr)
        g_PlatformHooks.releaseScreenSurface(w.screenSurface);
    w.screenSurface = nullptr;
    if (g_PlatformHooks.createScreenSurface != nullptr)
        w.screenSurface = g_PlatformHooks.createScreenSurface(width, height);
    // A failed or missing create hook ends the process with status 255.
    if (w.screenSurface == nullptr) {
        g_pConsole->Output("Unable to create a screen that is %d x %d - please ensure settings are correct", width,
                           height);
        exit(255);
    }
}

void Screen_Release()
{
    WindowStateT& w = g_WindowState;
    // Teardown follows the order of Screen_Create: the surface first, then the blank cursor.
    if (w.screenSurface != nullptr && g_PlatformHooks.releaseScreenSurface != nullptr)
        g_PlatformHooks.releaseScreenSurface(w.screenSurface);
    w.screenSurface = nullptr;
    if (g_PlatformHooks.freeBlankCursor != nullptr) g_PlatformHooks.freeBlankCursor();
}

void Platform_SetSwapInterval(int interval)
{
    if (g_PlatformHooks.enableVSync != nullptr) g_PlatformHooks.enableVSync(interval);
}

bool Extension_CallPlatform(void* self, void* other, int id, int argc, void* args, void* result)
{
    // Platform calls of other systems: handed back with the id below 0, which
    // the extension interface refuses, so nothing is called.
    if (g_PlatformHooks.callFunction == nullptr) return false;
    // Platform ids start at 500000, so id 500003 reaches the extension interface as 3.
    return g_PlatformHooks.callFunction(self, other, id - 500000, argc, args, result);
}

// These constant answers, and the empty services after them, return at once without touching any
// state.
int Display_GetOrientation()
{
    return 0;
}

int Platform_GetDeviceType()
{
    return -1;
}

int Platform_GetCPUDetails()
{
    return 0;
}

bool Platform_IsNetworkConnected()
{
    return true;
}

char* Platform_GetOpenFileName(const char* filter)
{
    return nullptr;
}

char* Platform_GetSaveFileName(const char* filter)
{
    return nullptr;
}

char* Platform_ChooseGameFile()
{
    return nullptr;
}

void Cloud_Save(const char* data, const char* description, void* completion) {}

void Cloud_Synchronise(void* completion) {}

void Analytics_EventExt(const char* name, const void* pairs) {}

void Store_LeaveRating(const char* a, const char* b, const char* c, const char* d) {}

void Directory_Destroy(const char* name) {}

namespace {
// The overrides are copied: callers often pass a temporary's text.
const char* KeepCopy(std::string& store, const char* text, const char* fallback)
{
    // A null text selects the fallback, one of the header's constexpr defaults, which needs no
    // storage.
    if (text == nullptr)
        return fallback;
    // The stored string owns the copy. Its pointer stays valid until the next KeepCopy on the same
    // store, which is also when the caller replaces the pointer it keeps.
    store = text;
    return store.c_str();
}

std::string s_urlOpenerStore;
std::string s_machineIdStores[2];
std::string s_osVersionStore;
} // namespace

void Platform_SetUrlOpener(const char* program)
{
    s_urlOpener = KeepCopy(s_urlOpenerStore, program, kUrlOpener);
}

void Platform_SetMachineIdFiles(const char* first, const char* second)
{
    s_machineIdFiles[0] = KeepCopy(s_machineIdStores[0], first, kMachineIdFile);
    s_machineIdFiles[1] = KeepCopy(s_machineIdStores[1], second, kDbusMachineIdFile);
}

void Platform_SetOSVersionCommand(const char* command)
{
    s_osVersionCommand = KeepCopy(s_osVersionStore, command, kOSVersionCommand);
}
