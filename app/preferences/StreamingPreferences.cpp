#include "StreamingPreferences.h"

StreamingPreferences* StreamingPreferences::sharedInstance(QQmlEngine*)
{
    static StreamingPreferences* instance = new StreamingPreferences();
    return instance;
}

bool StreamingPreferences::retranslate() { return true; }
