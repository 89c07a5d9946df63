// A host's "serverinfo" answer: status check, then the record built from it.

#include "FuzzSupport.h"

#include <hosts/NvComputer.h>
#include <hosts/NvHTTP.h>

#include <cstddef>
#include <cstdint>

// Checks a serverinfo answer, read as UTF-8, first for its status and then by building the
// computer record from the same text; a thrown status does not stop the record from being built.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpHostsFuzzing();
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // One client object is made once and reused by every run, never freed.
    static NvHTTP* http =
        new NvHTTP(HostEndpoint(QStringLiteral("10.0.0.5"), 47989), 0, QSslCertificate(), true);
    try {
        NvHTTP::verifyResponseStatus(xml);
    } catch (const GfeHttpResponseException&) {
    }
    try {
        NvComputer computer(*http, xml);
        computer.uniqueEndpoints();
    } catch (const GfeHttpResponseException&) {
    }
    return 0;
}
