/*
 * Backs the QML object for local accounts, play time, the language switch and calls to the
 * service's JSON API. authenticate() checks the input, derives a PBKDF2-SHA256 key and on success
 * sets m_Prefix, the hex SHA-256 of the e-mail plus a slash, which namespaces every per-account
 * key in m_Store. signOut() banks any running play timer before clearing that prefix.
 * sendServiceRequest() needs attachEngine() first: it sends through the engine's network manager
 * and parks the JS callback in m_Pending keyed by reply. answer() takes the callback out when the
 * reply finishes, and dropPendingCalls() empties the map at quit.
 */
#include "OrvoProfile.h"

#include "AssignedMachine.h"
#include "ClientUpdateDownload.h"
#include "NetworkAdapterTuning.h"
#include "OrvoEnglishTranslator.h"
#include "PresenceStore.h"
#include "ServiceAnswer.h"
#include "ServiceOrigin.h"
#include "TailscalePing.h"
#include <preferences/StreamingPreferences.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

// A stored credential is the salt followed by the key, so a well-formed record is exactly 16 + 32
// = 48 bytes.
constexpr int kSaltSize = 16;
constexpr int kKeySize = 32;
// The count is not saved in the record, so changing it makes every stored key stop matching.
constexpr int kIterations = 600000;

// Empty is returned both for a salt of the wrong length and for a PBKDF2 failure, so callers read
// empty as "cannot derive".
QByteArray deriveKey(const QString& password, const QByteArray& salt)
{
    // On sign-in the salt is cut from a stored record that may be absent or shorter than 16 bytes,
    // which ends here.
    if (salt.size() != kSaltSize) {
        return {};
    }
    const QByteArray utf8 = password.toUtf8();
    QByteArray key(kKeySize, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(utf8.constData(), static_cast<int>(utf8.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), kSaltSize, kIterations,
                          EVP_sha256(), kKeySize, reinterpret_cast<unsigned char*>(key.data())) != 1) {
        return {};
    }
    return key;
}

} // namespace

OrvoProfile::OrvoProfile(QObject* parent)
    : QObject(parent), m_Store(QStringLiteral("Orvo Deruz"), QStringLiteral("Profiles"))
{
}

// The translator has no Qt parent, so it is taken out of the application's list first and then
// deleted here.
OrvoProfile::~OrvoProfile()
{
    if (m_TranslatorInstalled) {
        QCoreApplication::removeTranslator(m_Translator);
    }
    delete m_Translator;
}

QString OrvoProfile::serviceOrigin() const
{
    return ServiceOrigin::current();
}

QString OrvoProfile::clientVersion() const
{
    return QCoreApplication::applicationVersion();
}

// The same message is returned for a wrong password, an unknown e-mail and a failed derivation, so
// the screen cannot tell them apart.
QString OrvoProfile::authenticate(const QString& rawEmail, const QString& password, bool create)
{
    static const QRegularExpression emailPattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    const QString email = rawEmail.trimmed().toLower();
    if (email.size() > 254 || !emailPattern.match(email).hasMatch()) {
        return tr("Digite um e-mail válido.");
    }
    // The length counts UTF-16 code units, not bytes.
    if (password.size() < 8 || password.size() > 128) {
        return tr("A senha deve ter entre 8 e 128 caracteres.");
    }

    // The hex digest is 64 characters, so each account's keys are "<64 hex
    // characters>/credentials" and "<64 hex characters>/seconds".
    const QString prefix =
        QString::fromLatin1(QCryptographicHash::hash(email.toUtf8(), QCryptographicHash::Sha256).toHex()) +
        "/";
    const QByteArray record = m_Store.value(prefix + "credentials").toByteArray();

    QByteArray salt;
    if (create) {
        // Any stored record, even a malformed one, blocks creating an account for this e-mail.
        if (!record.isEmpty()) {
            return tr("Já existe uma conta local com este e-mail.");
        }
        salt.resize(kSaltSize);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltSize) != 1) {
            return tr("Não foi possível criar a conta.");
        }
    } else {
        // For an unknown e-mail the record is empty, so the salt is empty and deriveKey() fails
        // with the same message as a wrong password.
        salt = record.left(kSaltSize);
    }

    const QByteArray key = deriveKey(password, salt);
    if (key.isEmpty()) {
        return tr("Não foi possível entrar com estes dados.");
    }

    // Creating stores the 48-byte blob and syncs so status() reflects the write. Signing in needs
    // exactly 48 bytes and compares the derived key with bytes 16 to 47 through CRYPTO_memcmp,
    // whose running time does not depend on where the bytes differ.
    if (create) {
        m_Store.setValue(prefix + "credentials", salt + key);
        m_Store.sync();
        if (m_Store.status() != QSettings::NoError) {
            return tr("Não foi possível salvar a conta neste PC.");
        }
    } else if (record.size() != kSaltSize + kKeySize ||
               CRYPTO_memcmp(record.constData() + kSaltSize, key.constData(), kKeySize) != 0) {
        return tr("Não foi possível entrar com estes dados.");
    }

    // Only after every check does the account become current; changed() makes email and playTime
    // re-read.
    m_Prefix = prefix;
    m_Email = email;
    emit changed();
    return {};
}

void OrvoProfile::signOut()
{
    // The running session's seconds go under the old prefix before the prefix is cleared.
    finishStream();
    m_Prefix.clear();
    m_Email.clear();
    emit changed();
}

void OrvoProfile::startStream()
{
    // Timing starts only when signed in and not already timing, so a second call does not reset
    // the count.
    if (!m_Prefix.isEmpty() && !m_PlayTimer.isValid()) {
        m_PlayTimer.start();
    }
}

void OrvoProfile::finishStream()
{
    if (!m_PlayTimer.isValid()) {
        return;
    }
    // Integer division drops the part-second of each session: 125900 ms elapsed adds 125.
    const QString key = m_Prefix + "seconds";
    m_Store.setValue(key, m_Store.value(key, 0).toLongLong() + m_PlayTimer.elapsed() / 1000);
    m_Store.sync();
    // An invalid timer counts as stopped, so a repeated finishStream() adds nothing.
    m_PlayTimer.invalidate();
    emit changed();
}

QString OrvoProfile::playTime()
{
    // Signed out reads as zero.
    const qint64 seconds = m_Prefix.isEmpty() ? 0 : m_Store.value(m_Prefix + "seconds", 0).toLongLong();
    const qint64 hours = seconds / 3600;
    // For example 7384 seconds gives hours = 2 and minutes = 123 - 120 = 3, shown as "2h 3min".
    return QStringLiteral("%1h %2min").arg(hours).arg(seconds / 60 - hours * 60);
}

void OrvoProfile::setLanguage(const QString& language)
{
    if (language != QLatin1String("en") && language != QLatin1String("pt-BR")) {
        return;
    }
    const bool english = language == QLatin1String("en");
    StreamingPreferences* preferences = StreamingPreferences::sharedInstance();
    preferences->setLanguage(english ? StreamingPreferences::LANG_EN : StreamingPreferences::LANG_PT_BR);
    preferences->retranslate();

    // Removing first means that switching to Portuguese leaves no English translator, and
    // switching to English twice does not install it twice.
    if (m_TranslatorInstalled) {
        QCoreApplication::removeTranslator(m_Translator);
        m_TranslatorInstalled = false;
    }
    if (english) {
        // One translator is created on the first switch to English and reused afterwards; the
        // destructor deletes it.
        if (m_Translator == nullptr) {
            m_Translator = new OrvoEnglishTranslator();
        }
        // Installed last, it is asked first.
        m_TranslatorInstalled = QCoreApplication::installTranslator(m_Translator);
    }
    QLocale::setDefault(QLocale(language));
    qInfo() << "Service screens language:" << language;
    emit languageChanged();
}

void OrvoProfile::attachEngine(QQmlEngine* engine)
{
    // m_Engine is a QPointer, so it becomes null when the engine is destroyed;
    // sendServiceRequest() and answer() check for that.
    m_Engine = engine;
    // The callbacks hold values of the engine's heap: they must go while the engine still exists.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            &OrvoProfile::dropPendingCalls, Qt::UniqueConnection);
}

void OrvoProfile::sendServiceRequest(const QString& method, const QString& path, const QVariantMap& headers,
                                     const QString& body, const QJSValue& done)
{
    // Only lower-case segments of letters, digits, "_" and "-" joined by single slashes pass, so
    // the URL stays under origin + "/api/": "account/me" passes, while "../x", "a//b" and "/a"
    // fail.
    static const QRegularExpression pathPattern(QStringLiteral("^[a-z0-9_-]+(/[a-z0-9_-]+)*$"));
    const QString origin = ServiceOrigin::current();
    const bool post = method == QLatin1String("POST");
    if (m_Engine == nullptr || origin.isEmpty() || !pathPattern.match(path).hasMatch() ||
        (!post && method != QLatin1String("GET"))) {
        qWarning() << "Service call not sent:" << method << path;
        // Answer later, as a real call would, so the caller's state is consistent when it runs.
        QJSValue callback = done;
        // The zero-delay timer runs after this call returns. It is bound to this, so it is dropped
        // if the profile is destroyed first.
        QTimer::singleShot(0, this, [this, callback]() mutable {
            if (m_Engine != nullptr && callback.isCallable()) {
                // Same shape as a call that got no answer: status 0, an empty object and ok false.
                callback.call({QJSValue(0), m_Engine->toScriptValue(QVariantMap()), QJSValue(false)});
            }
        });
        return;
    }

    QNetworkRequest request(QUrl(origin + QStringLiteral("/api/") + path));
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        // Header names become Latin-1 bytes and values become UTF-8, with non-string values
        // converted through QVariant::toString().
        request.setRawHeader(it.key().toLatin1(), it.value().toString().toUtf8());
    }
    // A reply that transfers nothing for 15 s is aborted and finishes without a status, so it
    // reaches the callback as 0.
    request.setTransferTimeout(15000);
    QNetworkAccessManager* network = m_Engine->networkAccessManager();
    QNetworkReply* reply = post ? network->post(request, body.toUtf8()) : network->get(request);
    // The reply pointer is the key answer() uses to find this callback.
    m_Pending.insert(reply, done);
    connect(reply, &QNetworkReply::finished, this, [this, reply]() {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // One byte past the limit is enough to know an answer is too large; the rest is never read.
        const QByteArray bytes = reply->read(ServiceAnswer::kMaxBytes + 1);
        // Status 0 means the reply carried no HTTP status attribute, as after a timeout, a
        // connection failure or an abort.
        if (status == 0) {
            qInfo() << "Service call failed without an answer:" << reply->url().path()
                    << reply->errorString();
        }
        answer(reply, status, bytes);
        // deleteLater() is used because the reply is still emitting finished.
        reply->deleteLater();
    });
}

void OrvoProfile::answer(QNetworkReply* reply, int status, const QByteArray& body)
{
    // take() fetches and removes the callback, so each one runs at most once. After
    // dropPendingCalls() it yields an undefined QJSValue, which is not callable.
    QJSValue callback = m_Pending.take(reply);
    if (m_Engine == nullptr || !callback.isCallable()) {
        return;
    }
    // An empty body skips parsing and reports ok false. Otherwise ServiceAnswer::parse decides,
    // and an empty optional also gives an empty map with ok false.
    const std::optional<QJsonObject> object = body.isEmpty() ? std::nullopt : ServiceAnswer::parse(body);
    const QJSValue result =
        callback.call({QJSValue(status),
                       m_Engine->toScriptValue(object.has_value() ? object->toVariantMap() : QVariantMap()),
                       QJSValue(object.has_value())});
    // A handler that throws returns an error value rather than propagating; it is only logged.
    if (result.isError()) {
        qWarning() << "Service answer handler failed:" << result.toString();
    }
}

void OrvoProfile::dropPendingCalls()
{
    // Clearing the map before aborting means the finished handlers that follow abort() find no
    // callback to call.
    const QList<QNetworkReply*> replies = m_Pending.keys();
    m_Pending.clear();
    for (QNetworkReply* reply : replies) {
        reply->abort();
    }
}

bool OrvoProfile::isDiscordAuthorizationUrl(const QUrl& url)
{
    const QString host = url.host().toLower();
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
           (host == QLatin1String("discord.com") || host == QLatin1String("www.discord.com")) &&
           url.port(443) == 443 && url.path() == QLatin1String("/oauth2/authorize") && !url.query().isEmpty();
}

bool OrvoProfile::openDiscordAuthorization(const QString& text)
{
    // StrictMode makes malformed input yield an invalid URL, which the check then refuses.
    const QUrl url(text, QUrl::StrictMode);
    if (!isDiscordAuthorizationUrl(url)) {
        // The address itself may carry the service's state token: name only what made it fail.
        qWarning() << "Discord authorisation address refused: scheme" << url.scheme() << "host" << url.host()
                   << "path" << url.path();
        return false;
    }
    qInfo() << "Opening the Discord authorisation page in the browser";
    return QDesktopServices::openUrl(url);
}

void OrvoProfile::openServicePage(const QString& path)
{
    const QString origin = ServiceOrigin::current();
    // Only text starting with "/" is appended, so it is read as a path on the origin: "/pricing"
    // opens origin + "/pricing".
    if (origin.isEmpty() || !path.startsWith(QLatin1Char('/'))) {
        return;
    }
    QDesktopServices::openUrl(QUrl(origin + path));
}

void OrvoProfile::setPresenceSession(const QString& session)
{
    PresenceStore::setSession(session);
}

void OrvoProfile::probeAssignedMachine(const QString& host)
{
    // The host is captured so the signal carries the same host the caller asked about.
    AssignedMachine::probe(this, host, AssignedMachine::kProbePort, AssignedMachine::kProbeTimeoutMs,
                           [this, host](bool reachable) { emit assignedMachineProbeFinished(host, reachable); });
}

bool OrvoProfile::openAssignedMachine(const QString& host)
{
    return AssignedMachine::open(host);
}

bool OrvoProfile::openInvite(const QString& url)
{
    return AssignedMachine::openInvite(url);
}

void OrvoProfile::downloadClientUpdate(const QString& version, const QString& sha256)
{
    // One downloader is made and reused, so its signals are connected only once.
    if (m_Update == nullptr) {
        m_Update = new ClientUpdateDownload(this);
        connect(m_Update, &ClientUpdateDownload::progress, this, &OrvoProfile::clientUpdateProgress);
        connect(m_Update, &ClientUpdateDownload::finished, this, &OrvoProfile::clientUpdateFinished);
    }
    m_Update->start(ServiceOrigin::current(), QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
                    version, sha256);
}

bool OrvoProfile::openInstallerFolder()
{
    if (m_Update == nullptr || m_Update->installerPath().isEmpty()) {
        return false;
    }
    // Only the folder is opened: the installer is the user's to run.
    const QString folder = QFileInfo(m_Update->installerPath()).absolutePath();
    qInfo() << "Opening the installer folder:" << folder;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void OrvoProfile::tailscalePing(const QString& host)
{
    // Each call gets its own child TailscalePing, deleted after it reports, so concurrent pings
    // share no state.
    auto* ping = new TailscalePing(this);
    connect(ping, &TailscalePing::finished, this,
            [this, ping](const QString& pinged, bool ok, bool direct, int milliseconds, int jitter,
                         const QString& via) {
                ping->deleteLater();
                emit tailscalePingFinished(pinged, ok, direct, milliseconds, jitter, via);
            });
    ping->start(host);
}

namespace {

bool isTuningKey(const QString& key)
{
    // The pattern is anchored, so the whole key must be 1 to 32 ASCII letters: "powerPlan" passes,
    // while "power_plan", "a/b" and a 33-letter name fail. This keeps QSettings group separators
    // out of the keys.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z]{1,32}")));
    return pattern.match(key).hasMatch();
}

} // namespace

bool OrvoProfile::tuning(const QString& key, bool fallback) const
{
    if (!isTuningKey(key)) {
        return fallback;
    }
    // The store is opened for each call rather than held, and it is separate from the account
    // store.
    const QSettings store(QStringLiteral("Orvo Deruz"), QStringLiteral("Tuning"));
    const QVariant value = store.value(key);
    // A key never set reads as invalid and gives the fallback; a stored value goes through
    // QVariant::toBool().
    return value.isValid() ? value.toBool() : fallback;
}

void OrvoProfile::setTuning(const QString& key, bool value)
{
    if (!isTuningKey(key)) {
        qWarning() << "Tuning switch with an invalid name ignored";
        return;
    }
    QSettings store(QStringLiteral("Orvo Deruz"), QStringLiteral("Tuning"));
    store.setValue(key, value);
    // The sync writes the switch at once, so another QSettings on the same store sees it.
    store.sync();
}

bool OrvoProfile::networkTuneSupported() const
{
    return NetworkAdapterTuning::supported();
}

void OrvoProfile::tuneNetworkAdapters(bool restore)
{
    // This always reports failure. The zero-delay timer delivers the signal after the call
    // returns, as a real operation would.
    qInfo() << "Network adapter tuning is not supported on this system; request ignored (restore:" << restore << ")";
    QTimer::singleShot(0, this, [this] { emit networkTuneFinished(false, tr("Não disponível neste sistema.")); });
}

bool OrvoProfile::networkTuneBackupExists() const
{
    // Only the file's presence in the app's local data folder is checked; its content is not read.
    return QFileInfo::exists(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                             QStringLiteral("/network-tuning-backup.json"));
}
