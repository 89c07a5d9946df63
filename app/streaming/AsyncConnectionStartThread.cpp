#include "AsyncConnectionStartThread.h"

#include "Session.h"

#include <SDL_thread.h>

void AsyncConnectionStartThread::run()
{
    m_Session->runStartThread();
    // The start creates the audio output, which starts SDL's audio; SDL keeps per-thread data (its
    // error text) for threads it did not start, and only this call frees it.
    SDL_TLSCleanup();
}
