#pragma once

// Ends the program cleanly when the connection to the X display breaks under it (the server stopped,
// the session ended). Xlib's own reaction is exit(), which runs every library's exit-time clean-up
// while other threads still run: Qt's network thread pool then waits for work that can never finish,
// and the program hangs instead of ending. This guard logs one line and ends at once, with status 1.
// A protocol error (a request to a window that is already gone, say) is logged and the program goes
// on, where Xlib would end it with status 1.
//
// Threads: install on the main thread at start-up, after the GUI application object exists (the
// last one installed wins). The handler runs on whichever thread found the broken connection.
class DisplayLossGuard
{
public:
    static void install();
};
