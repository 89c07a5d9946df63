// The host's answers to the five pairing stages. The input is split at NUL bytes into the answers of
// stages 1 to 5; the exchange runs with real cryptography against them.

#include "FuzzSupport.h"

#include <hosts/NvComputer.h>
#include <hosts/NvHTTP.h>
#include <hosts/PinPairing.h>

#include <QList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace {

class ScriptedPairing : public PinPairing
{
public:
    ScriptedPairing(NvComputer* computer, const QList<QByteArray>& answers)
        : PinPairing(computer), m_Answers(answers)
    {
    }

protected:
    QString sendPairRequest(bool, const QString&, int) override
    {
        return m_Next < m_Answers.size() ? QString::fromUtf8(m_Answers[m_Next++]) : QString();
    }
    void unpair() override {}

private:
    QList<QByteArray> m_Answers;
    qsizetype m_Next = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpHostsFuzzing();
    static NvHTTP* http =
        new NvHTTP(HostEndpoint(QStringLiteral("10.0.0.5"), 47989), 47984, QSslCertificate(), true);
    static NvComputer* computer = new NvComputer(
        *http, QStringLiteral(
                   "<root status_code=\"200\"><uniqueid>0123</uniqueid><appversion>7.1.431.-1</appversion>"
                   "</root>"));

    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QList<QByteArray> answers = input.split('\0');
    // Old hosts (SHA-1) for inputs of even length.
    const QString appVersion = (size % 2 == 0) ? QStringLiteral("5.0.1.0") : QStringLiteral("7.1.431.-1");

    QSslCertificate pinned;
    try {
        ScriptedPairing pairing(computer, answers);
        if (pairing.pair(appVersion, QStringLiteral("1234"), pinned) != PinPairing::PR_PAIRED &&
            !pinned.isNull()) {
            __builtin_trap(); // a failed pairing must never hand out a certificate
        }
    } catch (const GfeHttpResponseException&) {
    } catch (const QtNetworkReplyException&) {
    }
    return 0;
}
