/*
 * Checks once per start for a newer build: it downloads updates.json from the service origin and
 * parses it as a JSON array of entries. The first entry whose platform and arch match this build
 * decides the answer, once any kernel minimum it names is met. onUpdateAvailable fires only when
 * that entry's version is newer than kBuiltInVersion. findUpdate works only on the bytes and
 * values it is given, so it does not depend on the network.
 */
#include "AutoUpdateChecker.h"

#include "ServiceAnswer.h"
#include "ServiceOrigin.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QtDebug>
#include <QtQml>

namespace {

// The version of this build, in the same parts form that versionParts produces.
const QList<int> kBuiltInVersion = {6, 3, 4};

// Missing trailing parts count as 0: {6,3} equals {6,3,0}, and {6,3,4} is less than {6,4} since 3
// < 4 decides.
int compareVersions(const QList<int>& a, const QList<int>& b)
{
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); i++) {
        const int left = i < a.size() ? a[i] : 0;
        const int right = i < b.size() ? b[i] : 0;
        if (left != right) {
            return left < right ? -1 : 1;
        }
    }
    return 0;
}

} // namespace

AutoUpdateChecker::AutoUpdateChecker(QObject* parent) : QObject(parent) {}

AutoUpdateChecker::~AutoUpdateChecker() = default;

void AutoUpdateChecker::registerQmlType()
{
    // The QML engine creates the instance on first use through this factory.
    qmlRegisterSingletonType<AutoUpdateChecker>("AutoUpdateChecker", 1, 0, "AutoUpdateChecker",
                                                [](QQmlEngine*, QJSEngine*) -> QObject* { return new AutoUpdateChecker(); });
}

QList<int> AutoUpdateChecker::versionParts(const QString& text)
{
    QList<int> parts;
    // At most 8 parts are read, and each is cut to 9 characters so toInt can't overflow.
    // Non-numeric parts become 0: "6.3.4-rc1" gives {6,3,0}.
    for (const QString& part : text.split(QLatin1Char('.')).mid(0, 8)) {
        bool ok = false;
        const int value = part.left(9).toInt(&ok);
        parts << (ok ? value : 0);
    }
    return parts;
}

std::optional<AutoUpdateChecker::Update> AutoUpdateChecker::findUpdate(const QByteArray& manifest,
                                                                      const QString& platform, const QString& arch,
                                                                      const QString& kernelVersion,
                                                                      const QList<int>& builtIn)
{
    // The size limit is checked before parsing; start reads one byte past the limit so an
    // oversized body is rejected here instead of being cut short.
    if (manifest.size() > ServiceAnswer::kMaxBytes) {
        qWarning() << "Update manifest malformed: larger than" << ServiceAnswer::kMaxBytes << "bytes";
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(manifest, &error);
    if (document.isNull()) {
        qWarning() << "Update manifest malformed:" << error.errorString();
        return std::nullopt;
    }
    if (!document.isArray()) {
        qWarning() << "Update manifest doesn't contain an array";
        return std::nullopt;
    }
    for (const QJsonValue& value : document.array()) {
        if (!value.isObject()) {
            qWarning() << "Update manifest contained unrecognized entry:" << value.toVariant().toString().left(128);
            continue;
        }
        const QJsonObject entry = value.toObject();
        bool usable = true;
        // Every missing or non-string field is logged, not just the first, before the entry is
        // dropped.
        for (const char* field : {"platform", "arch", "version", "browser_url"}) {
            const QJsonValue fieldValue = entry.value(QLatin1String(field));
            if (fieldValue.isUndefined()) {
                qWarning() << "Update manifest entry missing vital field" << field;
                usable = false;
            } else if (!fieldValue.isString()) {
                qWarning() << "Update manifest entry has unexpected vital field type" << field;
                usable = false;
            }
        }
        if (!usable || entry.value(QStringLiteral("platform")).toString() != platform ||
            entry.value(QStringLiteral("arch")).toString() != arch) {
            continue;
        }
        const QJsonValue kernel = entry.value(QStringLiteral("kernel_version_at_least"));
        // kernel_version_at_least is optional. Example: kernel "5.10.0" against "5.15" compares
        // below, so the entry is skipped and later entries are still tried.
        if (kernel.isString() && compareVersions(versionParts(kernelVersion), versionParts(kernel.toString())) < 0) {
            qInfo() << "Skipping manifest entry due to kernel version (" << kernelVersion << "<" << kernel.toString()
                    << ")";
            continue;
        }
        const QString version = entry.value(QStringLiteral("version")).toString();
        qInfo() << "Found update manifest match for current platform:" << version;
        // The first matching entry is final: when it isn't newer, later entries for the same
        // platform are never looked at.
        if (compareVersions(versionParts(version), builtIn) <= 0) {
            qInfo() << "No update available: the manifest's version is not newer";
            return std::nullopt;
        }
        qInfo() << "Update available:" << version;
        return Update{version, entry.value(QStringLiteral("browser_url")).toString()};
    }
    qInfo() << "No entry in update manifest found for current platform:" << platform << arch;
    return std::nullopt;
}

void AutoUpdateChecker::start()
{
    const QString origin = ServiceOrigin::current();
    // m_Network is set while a request is in flight, so a second start returns without a new
    // request.
    if (origin.isEmpty() || m_Network) {
        return;
    }
    m_Network = std::make_unique<QNetworkAccessManager>();
    m_Network->setStrictTransportSecurityEnabled(true);
    // Redirects that would leave https for http are not followed.
    m_Network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest request(QUrl(origin + QStringLiteral("/downloads/updates.json")));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    QNetworkReply* reply = m_Network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // The manager goes first: each checker downloads at most once.
        m_Network.release()->deleteLater();
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            qWarning() << "Update checking failed with error:" << reply->errorString();
            return;
        }
        // Platform, build architecture and kernel come from Qt's description of the running
        // system.
        const std::optional<Update> update =
            findUpdate(reply->read(ServiceAnswer::kMaxBytes + 1), QSysInfo::productType(),
                       QSysInfo::buildCpuArchitecture(), QSysInfo::kernelVersion(), kBuiltInVersion);
        if (update) {
            emit onUpdateAvailable(update->version, update->url);
        }
    });
}
