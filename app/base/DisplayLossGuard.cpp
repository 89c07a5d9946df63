#include "DisplayLossGuard.h"

#include "LogSink.h"

#ifdef VANTORELL_HAVE_XLIB
#include <X11/Xlib.h>
#endif

#include <unistd.h>

namespace {

#ifdef VANTORELL_HAVE_XLIB
int onDisplayConnectionLost(Display*)
{
    static const char* const kLine[] = {"Lost the connection to the display; exiting"};
    LogSink::writeCriticalFromSignalHandler(kLine, 1);
    _exit(1);
}
#endif

} // namespace

void DisplayLossGuard::install()
{
#ifdef VANTORELL_HAVE_XLIB
    // One handler serves every Xlib connection of the process: SDL's windows and boxes, and Qt's.
    XSetIOErrorHandler(onDisplayConnectionLost);
#endif
}
