/*
 * Gates start-up on the service's release answer. runStartupReleaseCheck fetches
 * /api/client/release through fetchRelease and takes its "windows" object with windowsOf.
 * classifyRelease then compares the installed version with minimumVersion and latestVersion using
 * parseVersion. showBox presents either an update prompt that can open the installer URL, or a
 * retry prompt that loops back to a fresh fetch. The boolean returned tells the caller whether
 * start-up may go on.
 */
#include "ReleaseCheck.h"

#include "OrvoServiceNetworkManager.h"
#include "ServiceAnswer.h"
#include "ServiceOrigin.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QLocale>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

#include <SDL.h>

#include <cstdio>

namespace {

// When this timer fires the reply is aborted. That still emits finished and ends the wait.
constexpr int kReplyTimeoutMs = 8000;

enum class BoxAnswer
{
    // Holds both the OK of the update box and the Retry of the failure box, which share button id
    // 1.
    Accept, // OK or Retry
    Cancel,
};

struct Fetched
{
    // Stays 0 when no HTTP answer arrived at all, which the caller treats like a dead service.
    int status = 0;
    QByteArray body;
};

Fetched fetchRelease(const QString& origin)
{
    OrvoServiceNetworkManager network;
    // Follows redirects except those that would downgrade from HTTPS to HTTP.
    network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest request(QUrl(origin + QStringLiteral("/api/client/release")));
    request.setRawHeader("X-Orvo-Version", QCoreApplication::applicationVersion().toUtf8());
    // Bypasses the cache so that an old release answer can never decide the check.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = network.get(request);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(kReplyTimeoutMs);
    if (!reply->isFinished()) {
        // User input is held back while waiting, since no GUI runs yet.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }

    // An HTTP error status still counts as an answer: 426 is read by the caller.
    Fetched fetched;
    // No connection, or an aborted request, carries no status attribute, and toInt then gives 0.
    fetched.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (fetched.status > 0) {
        // Read for every status, error statuses included, because a 426 body may still name the
        // latest version.
        fetched.body = reply->read(ServiceAnswer::kMaxBytes + 1);
    }
    if (fetched.status == 0) {
        qWarning() << "Release check: no answer from the service:" << reply->errorString();
    }
    delete reply;
    return fetched;
}

bool portugueseSystem()
{
    // Only the language is compared, so every Portuguese locale gets the Portuguese texts.
    return QLocale::system().language() == QLocale::Portuguese;
}

// SDL's own box where a display exists; otherwise the text on standard error and the Cancel answer,
// since nobody can press a button.
BoxAnswer showBox(bool warning, const QString& text, const char* acceptLabel, const char* cancelLabel)
{
    // SDL video not initialised means no box can be shown. Such a run always takes the Cancel
    // path.
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
        fprintf(stderr, "Orvo Deruz: %s\n", text.toLocal8Bit().constData());
        fflush(stderr);
        return BoxAnswer::Cancel;
    }
    const QByteArray utf8 = text.toUtf8();
    // Escape gives id 0 (Cancel) and Return gives id 1 (Accept), which the final comparison relies
    // on.
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, cancelLabel},
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, acceptLabel},
    };
    SDL_MessageBoxData box = {};
    box.flags = warning ? SDL_MESSAGEBOX_WARNING : SDL_MESSAGEBOX_INFORMATION;
    box.title = "Orvo Deruz";
    box.message = utf8.constData();
    box.numbuttons = 2;
    box.buttons = buttons;
    // Any id other than 1 counts as Cancel, including a box closed without pressing a button.
    int pressed = 0;
    if (SDL_ShowMessageBox(&box, &pressed) != 0) {
        qWarning() << "Release check: the message box could not be shown:" << SDL_GetError();
        fprintf(stderr, "Orvo Deruz: %s\n", utf8.constData());
        return BoxAnswer::Cancel;
    }
    return pressed == 1 ? BoxAnswer::Accept : BoxAnswer::Cancel;
}

} // namespace

std::optional<ReleaseCheck::Version> ReleaseCheck::parseVersion(const QString& text)
{
    // Five digits at most per part keep toInt far from overflow. "1.10.3" gives {1, 10, 3} and
    // "01.2.3" gives {1, 2, 3}, while "1.2", "v1.2.3" and "1.2.3-beta" give nothing.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,5})\\.([0-9]{1,5})\\.([0-9]{1,5})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return Version{match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt()};
}

// std::array compares element by element, so 1.9.0 < 1.10.0. With minimum 1.5.0 and latest 1.6.2,
// installed 1.4.0 is UpdateRequired, 1.5.0 is UpdateOptional, and 1.6.2 or anything newer is
// UpToDate.
ReleaseCheck::Status ReleaseCheck::classifyRelease(const QString& installed, const QJsonObject& windows)
{
    const std::optional<Version> own = parseVersion(installed);
    const std::optional<Version> minimum = parseVersion(windows.value(QStringLiteral("minimumVersion")).toString());
    const std::optional<Version> latest = parseVersion(windows.value(QStringLiteral("latestVersion")).toString());
    // A minimum above the latest is an inconsistent answer and counts as a failed check, like an
    // unparsable version.
    if (!own || !minimum || !latest || *minimum > *latest) {
        return CheckFailed;
    }
    if (*own < *minimum) {
        return UpdateRequired;
    }
    return *own < *latest ? UpdateOptional : UpToDate;
}

std::optional<QJsonObject> ReleaseCheck::windowsOf(const QByteArray& body)
{
    const std::optional<QJsonObject> answer = ServiceAnswer::parse(body);
    if (!answer || !answer->value(QStringLiteral("windows")).isObject()) {
        return std::nullopt;
    }
    return answer->value(QStringLiteral("windows")).toObject();
}

bool ReleaseCheck::runStartupReleaseCheck()
{
    // Returns before any network use or box, so a run with the service turned off always goes on.
    if (ServiceOrigin::disabled()) {
        qInfo() << "Release check skipped: the service is turned off";
        return true;
    }
    const QString origin = ServiceOrigin::current();
    const QString installed = QCoreApplication::applicationVersion();
    const bool portuguese = portugueseSystem();

    // Repeats only after the user picks Retry on the failure box. Every other branch returns.
    for (;;) {
        Status status = CheckFailed;
        QString latest;
        // A refused origin is a service that cannot be asked: the Retry box, like a dead one.
        const Fetched fetched = origin.isEmpty() ? Fetched() : fetchRelease(origin);
        // An empty body, whether from no answer or an empty one, is not parsed at all.
        const std::optional<QJsonObject> windows =
            fetched.body.isEmpty() ? std::nullopt : windowsOf(fetched.body);
        // Only a 200 with a "windows" object is classified, and classifyRelease can still answer
        // CheckFailed.
        if (fetched.status == 200 && windows) {
            status = classifyRelease(installed, *windows);
            latest = windows->value(QStringLiteral("latestVersion")).toString();
        } else if (fetched.status == 426) {
            // The service refuses this version outright: an update, not a connection problem.
            status = UpdateRequired;
            // The latest version from a 426 body is shown only if it parses, otherwise "?".
            if (windows && parseVersion(windows->value(QStringLiteral("latestVersion")).toString())) {
                latest = windows->value(QStringLiteral("latestVersion")).toString();
            } else {
                latest = QStringLiteral("?");
            }
        } else if (fetched.status != 0) {
            // Any other status keeps CheckFailed and leads to the Retry box.
            qWarning() << "Release check: unusable answer, HTTP status" << fetched.status;
        }
        // Indexed by the Status value, so this order must follow the enum's 0 to 3.
        static const char* const names[] = {"check failed", "up to date", "update optional", "update required"};
        qInfo() << "Release check:" << names[status] << "- installed" << installed << "latest" << latest;

        if (status == UpToDate) {
            return true;
        }
        if (status == UpdateOptional || status == UpdateRequired) {
            const bool required = status == UpdateRequired;
            QString text;
            if (portuguese) {
                text = QStringLiteral("Versão instalada: %1\nNova versão: %2\n\n%3\n\nClique em OK para abrir o "
                                      "instalador no site oficial.")
                           .arg(installed, latest,
                                required ? QStringLiteral("Atualização obrigatória para continuar. Sua conta e seu "
                                                          "plano serão mantidos.")
                                         : QStringLiteral("Uma atualização está disponível. Cancelar permite "
                                                          "continuar nesta versão."));
            } else {
                text = QStringLiteral("Installed version: %1\nLatest version: %2\n\n%3\n\nClick OK to open the "
                                      "installer on the official website.")
                           .arg(installed, latest,
                                required ? QStringLiteral("An update is required to continue. Your account and "
                                                          "plan will be kept.")
                                         : QStringLiteral("An update is available. Cancel lets you continue with "
                                                          "this version."));
            }
            // Accepting opens the installer page and returns false, so the program exits whether
            // the update was optional or required.
            if (showBox(false, text, "OK", portuguese ? "Cancelar" : "Cancel") == BoxAnswer::Accept) {
                const QUrl page(origin + QStringLiteral("/downloads/OrvoDeruz-Setup.exe"));
                qInfo() << "Release check: opening the installer page";
                QDesktopServices::openUrl(page);
                return false;
            }
            qInfo() << "Release check: update declined";
            // Declining a required update ends the program, while declining an optional one lets
            // it continue.
            return !required;
        }

        const QString text =
            portuguese ? QStringLiteral("Não foi possível verificar a versão do Orvo Deruz. Verifique sua conexão e "
                                        "clique em Repetir. Nenhuma máquina foi iniciada.")
                       : QStringLiteral("Orvo Deruz could not check for updates. Check your connection and click "
                                        "Retry. No machine has been started.");
        // Cancel, or a run without a display, gives up with false. Retry starts a new fetch.
        if (showBox(true, text, portuguese ? "Repetir" : "Retry", portuguese ? "Cancelar" : "Cancel") !=
            BoxAnswer::Accept) {
            qInfo() << "Release check: given up";
            return false;
        }
        qInfo() << "Release check: retrying";
    }
}
