/*
 * Maps one app to and from the current element of a settings array. The key names here must match
 * between the reader and serialize.
 */
#include "NvApp.h"

#include <QSettings>

namespace {
const char* const kName = "name";
const char* const kId = "id";
const char* const kHdr = "hdr";
const char* const kAppCollector = "appcollector";
const char* const kHidden = "hidden";
const char* const kDirectLaunch = "directlaunch";
} // namespace

NvApp::NvApp(QSettings& settings)
{
    name = settings.value(kName).toString();
    // A missing key reads as empty, 0 or false, so an older entry loads with defaults. A missing
    // id gives 0, which makes isInitialized false.
    id = settings.value(kId).toInt();
    hdrSupported = settings.value(kHdr).toBool();
    appCollectorGame = settings.value(kAppCollector).toBool();
    hidden = settings.value(kHidden).toBool();
    directLaunch = settings.value(kDirectLaunch).toBool();
}

void NvApp::serialize(QSettings& settings) const
{
    settings.setValue(kName, name);
    settings.setValue(kId, id);
    settings.setValue(kHdr, hdrSupported);
    settings.setValue(kAppCollector, appCollectorGame);
    settings.setValue(kHidden, hidden);
    settings.setValue(kDirectLaunch, directLaunch);
}
