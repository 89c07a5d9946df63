/*
 * Polls the service's machine record on a worker thread and mirrors its presence block into a
 * Discord activity. start launches a std::thread that runs run, and stop raises the atomic flag
 * and joins it, and the destructor calls stop. Each cycle reads the cookie and session from
 * PresenceStore and fetches /api/machine with a bounded wait. It then reads the store again, so an
 * answer fetched with credentials that have since changed is thrown away, and runs the record
 * through activityFor to set or clear the activity. Between cycles it sleeps 15 s in steps that
 * watch the flag.
 */
#include "PresenceReporter.h"

#include "DiscordIpcClient.h"
#include "OrvoServiceNetworkManager.h"
#include "PresenceStore.h"
#include "ServiceAnswer.h"
#include "ServiceOrigin.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <chrono>

#include <pthread.h>

namespace {

// The Discord application the activity is shown under (public, not a secret).
const char* const kDiscordApplicationId = "1290000000000000000";
// Kept below kReplyWaitMs, so Qt's own transfer timeout normally ends a stalled request before the
// poll gives up on it.
constexpr int kTransferTimeoutMs = 4000;
constexpr int kReplyWaitMs = 4500;
constexpr int kCycleSleepMs = 15000;
// The step of both sleepUnlessStopped and the reply poll, which bounds how late a stop is noticed.
constexpr int kStepMs = 100;
// With 15 s cycles, a presence survives about three polls after the service stops refreshing
// observedAt.
constexpr qint64 kFreshSeconds = 45;

} // namespace

PresenceReporter::PresenceReporter() = default;

PresenceReporter::~PresenceReporter()
{
    stop();
}

void PresenceReporter::start()
{
    // A second start while the thread runs does nothing. After stop has joined, the thread is no
    // longer joinable, so start can run a new one.
    if (m_Thread.joinable()) {
        return;
    }
    // Must be reset because stop leaves the flag true, and a restarted run would otherwise exit at
    // once.
    m_Stop.store(false);
    m_Thread = std::thread([this]() {
        QThread::currentThread()->setObjectName(QStringLiteral("PresenceReporter"));
        pthread_setname_np(pthread_self(), "PresenceReport"); // the OS keeps 15 characters
        run();
    });
}

void PresenceReporter::stop()
{
    // Raised before the join so that run's sleep, its reply poll and its main loop all see it. A
    // stop without a start only sets the flag.
    m_Stop.store(true);
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
}

bool PresenceReporter::sleepUnlessStopped(int ms)
{
    // Rounds up to whole steps: 15000 ms is 150 sleeps of 100 ms, and 150 ms would be 2. The
    // result is ignored in run, whose loop condition checks the flag again.
    for (int waited = 0; waited < ms; waited += kStepMs) {
        if (m_Stop.load()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    return !m_Stop.load();
}

std::optional<QJsonObject> PresenceReporter::activityFor(const QJsonObject& record, const QString& session,
                                                         qint64 now, const QString& origin)
{
    const QJsonObject presence = record.value(QStringLiteral("presence")).toObject();
    const QJsonValue observed = presence.value(QStringLiteral("observedAt"));
    // Every condition clears the activity: no session, a machine that is not ready or belongs to
    // another session, no presence block, or an observedAt that is not a number.
    if (session.isEmpty() || record.value(QStringLiteral("state")).toString() != QLatin1String("ready") ||
        record.value(QStringLiteral("sessionId")).toString() != session || presence.isEmpty() ||
        !observed.isDouble()) {
        return std::nullopt;
    }
    const double age = static_cast<double>(now) - observed.toDouble();
    // The negated form also rejects NaN. With now = 1000, observedAt 960 gives age 40 and is
    // shown. 955 gives 45 and is cleared, and 1005 gives -5, a time in the future, and is cleared.
    if (!(age >= 0 && age < static_cast<double>(kFreshSeconds))) {
        return std::nullopt;
    }

    QJsonObject activity;
    activity.insert(QStringLiteral("name"), QStringLiteral("Orvo Deruz"));
    activity.insert(QStringLiteral("type"), 0);
    activity.insert(QStringLiteral("details"), presence.value(QStringLiteral("game")));
    activity.insert(QStringLiteral("state"), QStringLiteral("Jogando no Orvo Deruz"));
    activity.insert(QStringLiteral("timestamps"),
                    QJsonObject{{QStringLiteral("start"), presence.value(QStringLiteral("startedAt"))}});
    activity.insert(
        QStringLiteral("assets"),
        QJsonObject{{QStringLiteral("large_image"), origin + QStringLiteral("/assets/orvo-discord.png")},
                    {QStringLiteral("large_text"), QStringLiteral("Orvo Deruz")},
                    {QStringLiteral("large_url"), origin}});
    activity.insert(QStringLiteral("buttons"),
                    QJsonArray{QJsonObject{{QStringLiteral("label"), QStringLiteral("Conhecer a Orvo Deruz")},
                                           {QStringLiteral("url"), origin}}});
    return activity;
}

void PresenceReporter::run()
{
    // Created inside run, so the network manager, the Discord client and their objects belong to
    // the worker thread.
    OrvoServiceNetworkManager network;
    DiscordIpcClient discord(QString::fromLatin1(kDiscordApplicationId));
    const QString origin = ServiceOrigin::current();
    qInfo() << "Presence reporter started";

    while (!m_Stop.load()) {
        const PresenceStore::Fields fields = PresenceStore::read();
        const QByteArray& cookie = fields.cookie;
        const QString& session = fields.session;
        // Without a cookie, a session or an origin, nothing is fetched and any shown activity is
        // cleared on every cycle.
        if (cookie.isEmpty() || session.isEmpty() || origin.isEmpty()) {
            discord.clear();
        } else {
            QNetworkRequest request(QUrl(origin + QStringLiteral("/api/machine")));
            request.setRawHeader("Cookie", cookie);
            request.setRawHeader("X-Orvo-Platform", "windows");
            request.setRawHeader("X-Orvo-Version", QCoreApplication::applicationVersion().toUtf8());
            // A redirect comes back as the answer instead of being followed, so the Cookie header
            // is sent only to the origin.
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::ManualRedirectPolicy);
            request.setTransferTimeout(kTransferTimeoutMs);
            QNetworkReply* reply = network.get(request);

            // The wait ends at the answer, at 4500 ms, or within 100 ms of a stop.
            QEventLoop loop;
            QTimer poll;
            QElapsedTimer waited;
            waited.start();
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
                if (m_Stop.load() || waited.elapsed() >= kReplyWaitMs) {
                    loop.quit();
                }
            });
            poll.start(kStepMs);
            // A reply that is already finished has emitted its finished signal already, and exec
            // would then wait for the poll to time out.
            if (!reply->isFinished()) {
                loop.exec();
            }

            QJsonObject record;
            // Only a finished, error-free reply is parsed. At most one byte past
            // ServiceAnswer::kMaxBytes is read, and a failed parse leaves an empty record that
            // activityFor rejects.
            if (reply->isFinished() && reply->error() == QNetworkReply::NoError) {
                record =
                    ServiceAnswer::parse(reply->read(ServiceAnswer::kMaxBytes + 1)).value_or(QJsonObject());
            } else if (!reply->isFinished()) {
                // An unfinished reply here has timed out or been stopped, and is aborted before it
                // is deleted.
                reply->abort();
            }
            delete reply;

            // A sign-out or new session during the wait changes these fields. The record then
            // describes old credentials and the activity is cleared instead.
            const PresenceStore::Fields now = PresenceStore::read();
            const bool unchanged = now.cookie == cookie && now.session == session;
            const std::optional<QJsonObject> activity =
                unchanged ? activityFor(record, session, QDateTime::currentSecsSinceEpoch(), origin)
                          : std::nullopt;
            // Checked after the fetch and before any Discord call, so no activity is set once a
            // stop has been asked.
            if (m_Stop.load()) {
                break;
            }
            if (!activity.has_value()) {
                discord.clear();
            } else if (discord.isConnected() ||
                       discord.connectToDiscord(DiscordIpcClient::socketDirectory())) {
                if (discord.setActivity(*activity)) {
                    qInfo() << "Discord activity set";
                }
            }
        }
        sleepUnlessStopped(kCycleSleepMs);
    }

    // Clears the activity once more when the loop ends, so none outlives the reporter.
    discord.clear();
    qInfo() << "Presence reporter stopped";
}
