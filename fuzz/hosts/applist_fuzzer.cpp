// A host's "applist" answer.

#include "FuzzSupport.h"

#include <hosts/NvHTTP.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpHostsFuzzing();
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        NvHTTP::verifyResponseStatus(xml);
        for (const NvApp& app : NvHTTP::parseAppList(xml)) {
            if (app.id == 0 || app.name.isNull()) {
                __builtin_trap(); // an unusable app must never come out of the parser
            }
        }
    } catch (const GfeHttpResponseException&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
