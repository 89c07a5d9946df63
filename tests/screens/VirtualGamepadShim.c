/* A gamepad for the GUI tests, preloaded into the real program (LD_PRELOAD): once SDL's joystick
 * subsystem is up, it attaches a virtual game controller, so the program finds it as it would a pad
 * plugged in by a person. The test drives it by appending lines to the file named by
 * VT_VIRTUAL_GAMEPAD_COMMANDS, one per update of the pad:
 *
 *     <name> <value>
 *
 * where <name> is a game-controller button or axis name as SDL's mappings spell them ("a", "b",
 * "start", "dpdown", "leftx"...) and <value> is 0 or 1 for a button, -32768..32767 for an axis. The
 * joystick input behind each name is taken from SDL's own mapping of the pad, so the program sees
 * exactly that controller button. One line is applied per update so that a press and its release
 * are two updates and two events. Applied lines are echoed on stderr ("virtual gamepad: ...").
 *
 * Test-only code: never built into the program. */

#define _GNU_SOURCE
#include <SDL.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pthread_mutex_t g_attachLock = PTHREAD_MUTEX_INITIALIZER;
static SDL_JoystickID g_instance = -1;
static long g_offset = 0;
static char g_pending[4096];
static size_t g_pendingLength = 0;

/* The next whole command line from the file, or 0 when none has been written yet. */
static int nextLine(char* line, size_t size)
{
    const char* path = getenv("VT_VIRTUAL_GAMEPAD_COMMANDS");
    if (path == NULL) {
        return 0;
    }
    if (memchr(g_pending, '\n', g_pendingLength) == NULL) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t got =
                pread(fd, g_pending + g_pendingLength, sizeof(g_pending) - g_pendingLength - 1, g_offset);
            if (got > 0) {
                g_offset += got;
                g_pendingLength += (size_t)got;
            }
            close(fd);
        }
    }
    char* end = memchr(g_pending, '\n', g_pendingLength);
    if (end == NULL) {
        return 0;
    }
    size_t length = (size_t)(end - g_pending);
    if (length >= size) {
        length = size - 1;
    }
    memcpy(line, g_pending, length);
    line[length] = '\0';
    g_pendingLength -= (size_t)(end - g_pending) + 1;
    memmove(g_pending, end + 1, g_pendingLength);
    return 1;
}

static void apply(const char* line)
{
    char name[64];
    long value = 0;
    if (sscanf(line, "%63s %ld", name, &value) != 2) {
        fprintf(stderr, "virtual gamepad: bad command \"%s\"\n", line);
        return;
    }
    SDL_Joystick* joystick = SDL_JoystickFromInstanceID(g_instance);
    SDL_GameController* controller = SDL_GameControllerFromInstanceID(g_instance);
    if (joystick == NULL || controller == NULL) {
        fprintf(stderr, "virtual gamepad: not open, \"%s\" dropped\n", line);
        return;
    }
    SDL_GameControllerButtonBind bind;
    SDL_GameControllerButton button = SDL_GameControllerGetButtonFromString(name);
    if (button != SDL_CONTROLLER_BUTTON_INVALID) {
        bind = SDL_GameControllerGetBindForButton(controller, button);
    } else {
        SDL_GameControllerAxis axis = SDL_GameControllerGetAxisFromString(name);
        if (axis == SDL_CONTROLLER_AXIS_INVALID) {
            fprintf(stderr, "virtual gamepad: no button or axis \"%s\"\n", name);
            return;
        }
        bind = SDL_GameControllerGetBindForAxis(controller, axis);
    }
    int result = -1;
    switch (bind.bindType) {
    case SDL_CONTROLLER_BINDTYPE_BUTTON:
        result = SDL_JoystickSetVirtualButton(joystick, bind.value.button, value != 0);
        break;
    case SDL_CONTROLLER_BINDTYPE_AXIS:
        result = SDL_JoystickSetVirtualAxis(joystick, bind.value.axis, (Sint16)value);
        break;
    case SDL_CONTROLLER_BINDTYPE_HAT:
        result = SDL_JoystickSetVirtualHat(joystick, bind.value.hat.hat,
                                           (Uint8)(value != 0 ? bind.value.hat.hat_mask : SDL_HAT_CENTERED));
        break;
    default:
        break;
    }
    fprintf(stderr, "virtual gamepad: %s%s\n", line, result == 0 ? "" : " (failed)");
}

/* Called by SDL on every joystick update of the open pad, on the thread that updates joysticks. */
static void SDLCALL update(void* userdata)
{
    (void)userdata;
    char line[128];
    if (nextLine(line, sizeof(line))) {
        apply(line);
    }
}

static void attachLocked(void)
{
    if (SDL_WasInit(SDL_INIT_JOYSTICK) == 0) {
        return;
    }
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_JoystickIsVirtual(i) && SDL_JoystickGetDeviceInstanceID(i) == g_instance) {
            return;
        }
    }
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "Test Virtual Gamepad";
    desc.Update = update;
    int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) {
        fprintf(stderr, "virtual gamepad: attaching failed: %s\n", SDL_GetError());
        return;
    }
    g_instance = SDL_JoystickGetDeviceInstanceID(index);
    char guid[64];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof(guid));
    fprintf(stderr, "virtual gamepad: attached %s (game controller: %s)\n", guid,
            SDL_IsGameController(index) ? "yes" : "no");
}

/* SDL may be started from several threads (the system query runs on its own). */
static void attachIfMissing(void)
{
    pthread_mutex_lock(&g_attachLock);
    attachLocked();
    pthread_mutex_unlock(&g_attachLock);
}

int SDL_InitSubSystem(Uint32 flags)
{
    int (*real)(Uint32) = (int (*)(Uint32))dlsym(RTLD_NEXT, "SDL_InitSubSystem");
    int result = real(flags);
    if (result == 0) {
        attachIfMissing();
    }
    return result;
}

int SDL_Init(Uint32 flags)
{
    int (*real)(Uint32) = (int (*)(Uint32))dlsym(RTLD_NEXT, "SDL_Init");
    int result = real(flags);
    if (result == 0) {
        attachIfMissing();
    }
    return result;
}
