// The adapter tuning's result and backup files: the script writes them, but the backup sits in a
// folder the user (and anything running as the user) can write.

#include <service/NetworkAdapterTuning.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)NetworkAdapterTuning::summary(false, 0, bytes);
    const auto entries = NetworkAdapterTuning::parseBackup(bytes);
    if (entries) {
        for (const NetworkAdapterTuning::BackupEntry& entry : *entries) {
            if (!NetworkAdapterTuning::knownKeys().contains(entry.key) || entry.values.isEmpty()) {
                __builtin_trap(); // only keywords the script tunes may reach a restore
            }
        }
    }
    return 0;
}
