#include "DisplayLossGuard.h"

#include "LogSink.h"

#ifdef VANTORELL_HAVE_XLIB
#include <X11/Xlib.h>
#endif

#include <SDL_log.h>

#include <unistd.h>

namespace {

#ifdef VANTORELL_HAVE_XLIB
int onDisplayConnectionLost(Display*)
{
    static const char* const kLine[] = {"Lost the connection to the display; exiting"};
    LogSink::writeCriticalFromSignalHandler(kLine, 1);
    _exit(1);
}

// Xlib's own reaction to a protocol error is to print it and exit(1). Such an error arrives after the
// request that caused it, and some are races nobody here can prevent: SDL wakes its event wait from
// other threads by sending an event to a window over a second connection, and the server may carry
// out the main connection's destruction of that window first (BadWindow on X_SendEvent as a stream
// ends). Ending a stream, or the program, for that helps nobody: it is logged instead.
// Only XGetErrorText is called here: it sends no request.
int onProtocolError(Display* display, XErrorEvent* error)
{
    char text[160] = {};
    XGetErrorText(display, error->error_code, text, sizeof(text) - 1);
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                "X protocol error, carrying on: %s (request %d.%d, resource 0x%lx, serial %lu)", text,
                error->request_code, error->minor_code, static_cast<unsigned long>(error->resourceid),
                static_cast<unsigned long>(error->serial));
    return 0;
}
#endif

} // namespace

void DisplayLossGuard::install()
{
#ifdef VANTORELL_HAVE_XLIB
    // One handler of each kind serves every Xlib connection of the process: SDL's windows and boxes,
    // and Qt's. Code that expects an error sets a handler of its own for that moment, then puts
    // these back.
    XSetIOErrorHandler(onDisplayConnectionLost);
    XSetErrorHandler(onProtocolError);
#endif
}
