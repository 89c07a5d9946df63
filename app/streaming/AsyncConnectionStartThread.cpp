#include "AsyncConnectionStartThread.h"

#include "Session.h"

void AsyncConnectionStartThread::run()
{
    m_Session->runStartThread();
}
