// The update manifest the manifest checker reads from the service's download area.

#include <service/AutoUpdateChecker.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray manifest(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto update = AutoUpdateChecker::findUpdate(manifest, QStringLiteral("debian"), QStringLiteral("x86_64"),
                                                      QStringLiteral("6.1.0"), {6, 3, 4});
    if (update && update->version.isEmpty()) {
        __builtin_trap(); // an update always names its version
    }
    return 0;
}
