// The release answer the start-up gate reads before anything else runs.

#include <service/ReleaseCheck.h>

#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<QJsonObject> windows = ReleaseCheck::windowsOf(body);
    if (!windows) {
        return 0;
    }
    const ReleaseCheck::Status status = ReleaseCheck::classifyRelease(QStringLiteral("6.3.4"), *windows);
    const bool versionsGood =
        ReleaseCheck::parseVersion(windows->value(QStringLiteral("minimumVersion")).toString()).has_value() &&
        ReleaseCheck::parseVersion(windows->value(QStringLiteral("latestVersion")).toString()).has_value();
    if (status != ReleaseCheck::CheckFailed && !versionsGood) {
        __builtin_trap(); // a verdict from versions that do not parse
    }
    return 0;
}
