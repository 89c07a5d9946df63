// A host's answer to "launch", "resume" or "cancel", and what the client takes from it: the status,
// the RTSP session URL and its host part, the running game; and the stored compatibility version
// against a host's version.

#include "FuzzSupport.h"

#include <hosts/CompatFetcher.h>
#include <hosts/GfeHttpResponseException.h>
#include <hosts/NvHTTP.h>
#include <protocol/RtspHandshake.h>

#include <QSettings>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpHostsFuzzing();
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        NvHTTP::verifyResponseStatus(xml);
    } catch (const GfeHttpResponseException&) {
    }
    const QByteArray sessionUrl = NvHTTP::getXmlString(xml, QStringLiteral("sessionUrl0")).toUtf8();
    const RtspUrlParts parts = splitRtspUrlHost(sessionUrl.constData());
    if (parts.hostFound && strnlen(parts.host, sizeof(parts.host)) >= sizeof(parts.host)) {
        __builtin_trap(); // the host part is always terminated
    }
    (void)NvHTTP::getXmlString(xml, QStringLiteral("currentgame")).toUInt();

    // The first line as the stored latest version, the rest as the host's.
    const qsizetype newline = xml.indexOf(QLatin1Char('\n'));
    // One settings object for the run: values set through it are seen by every other in the process,
    // without a write to disk per input.
    static QSettings* settings = new QSettings();
    settings->setValue(QStringLiteral("latestsupportedversion-v1"), newline < 0 ? xml : xml.left(newline));
    (void)CompatFetcher::isServerVersionSupported(newline < 0 ? QString() : xml.mid(newline + 1));
    return 0;
}
