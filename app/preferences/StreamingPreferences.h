#pragma once

#include <QObject>

class QQmlEngine;

// Placeholder until the preferences land. GUI thread, or the thread building a session before it starts.
class StreamingPreferences : public QObject
{
    Q_OBJECT
public:
    static StreamingPreferences* sharedInstance(QQmlEngine* qmlEngine = nullptr);
    Q_INVOKABLE bool retranslate();

private:
    StreamingPreferences() = default;
};
