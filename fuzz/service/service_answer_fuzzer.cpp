// The body of a service answer, as the screens hand it over.

#include <service/ServiceAnswer.h>

#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<QJsonObject> answer = ServiceAnswer::parse(body);
    if (answer.has_value()) {
        if (body.size() > ServiceAnswer::kMaxBytes) {
            __builtin_trap(); // an oversized body must never become an answer
        }
        for (const char* field : {"email", "token", "termsVersion", "language", "url", "state", "username"}) {
            if (ServiceAnswer::stringField(*answer, QString::fromLatin1(field), 2048).size() > 2048) {
                __builtin_trap();
            }
        }
        (void)answer->value(QStringLiteral("windows")).toObject().value(QStringLiteral("minimumVersion")).toString();
    }
    return 0;
}
