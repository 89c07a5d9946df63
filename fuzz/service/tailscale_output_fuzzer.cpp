// What the Tailscale tool printed for a ping, as the VPN ping reads it.

#include <service/TailscalePing.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const TailscalePing::Result result = TailscalePing::parseOutput(output);
    if (result.ok != (result.milliseconds >= 0) || result.ok != (result.jitter >= 0)) {
        __builtin_trap(); // figures exist exactly when a pong was read
    }
    if (!result.ok && (result.direct || !result.via.isEmpty())) {
        __builtin_trap();
    }
    return 0;
}
