/*
 * Runs the connection test as a chain of asynchronous phases: sequential latency requests, a 1 MB
 * probe download, a sized download split over four parallel requests, two parallel uploads, and
 * then a route ping to the host. ConnectionRecommendation turns the resulting numbers into a
 * suggestion. Each phase starts the next from its last reply's finished handler and restarts the
 * watchdog through phase(), so every phase gets its own kWatchdogMs. Every handler captures
 * m_Generation when it is set up and drops its result if abortAll() has bumped it since. A run
 * ends in either finish() or fail(), and changed() tells QML of every update.
 */
#include "ConnectionTest.h"

#include "ServiceOrigin.h"
#include "TailscalePing.h"
#include <preferences/StreamingPreferences.h>

#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QUrl>
#include <QtDebug>
#include <QtQml>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Fourteen requests in all; the first kWarmUpRequests are not sampled, which leaves twelve
// samples.
constexpr int kLatencyRequests = 14;
constexpr int kWarmUpRequests = 2;
constexpr qint64 kProbeBytes = 1000000;
constexpr qint64 kMinimumDownloadBytes = 4000000;
constexpr qint64 kMaximumDownloadBytes = 100000000;

// A random 48-bit value written in base 36, at most ten characters, makes every URL unique so that
// no cache answers in place of the server.
QString cacheBuster()
{
    return QString::number(QRandomGenerator::global()->generate64() & 0xFFFFFFFFFFFFull, 36);
}

// Takes its own copy, so sorting leaves the caller's list in order. [10, 20, 30, 40] gives 25, and
// an empty list gives 0.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    if (n == 0) {
        return 0;
    }
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Average of the gaps between consecutive samples, in the order they were taken: [10, 14, 12]
// gives (4 + 2) / 2 = 3. Fewer than two samples give 0.
double meanAbsoluteDifference(const QList<double>& values)
{
    if (values.size() < 2) {
        return 0;
    }
    double sum = 0;
    for (qsizetype i = 1; i < values.size(); i++) {
        sum += std::abs(values[i] - values[i - 1]);
    }
    return sum / static_cast<double>(values.size() - 1);
}

} // namespace

ConnectionTest::ConnectionTest(QObject* parent) : QObject(parent)
{
    m_Watchdog.setSingleShot(true);
    m_Watchdog.setInterval(kWatchdogMs);
    // Fires only when a phase fails to reach the next one in time; fail() then aborts every
    // outstanding request.
    connect(&m_Watchdog, &QTimer::timeout, this, [this] { fail(tr("O teste demorou demais.")); });
}

ConnectionTest::~ConnectionTest()
{
    abortAll();
}

void ConnectionTest::registerQmlType()
{
    qmlRegisterType<ConnectionTest>("ConnectionTest", 1, 0, "ConnectionTest");
}

double ConnectionTest::megabitsPerSecond(qint64 bytes, qint64 elapsedNs)
{
    // Bits per millisecond divided by 1000 gives Mbit/s: 1,000,000 bytes in 100 ms is 8,000,000 /
    // 100 / 1000 = 80.
    const double ms = static_cast<double>(std::max<qint64>(elapsedNs, 1000)) / 1e6;
    return static_cast<double>(bytes) * 8 / ms / 1000;
}

double ConnectionTest::serverTimingMs(const QByteArray& header)
{
    // Only the first "dur=" in the first 1024 bytes counts, so "app;dur=12.5" gives 12.5. The
    // value may have up to nine integer and six decimal digits.
    static const QRegularExpression pattern(QStringLiteral("dur=([0-9]{1,9}(?:\\.[0-9]{1,6})?)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.left(1024)));
    return match.hasMatch() ? match.captured(1).toDouble() : 0;
}

void ConnectionTest::abortAll()
{
    // Bumping the generation first makes any handler of this run that still fires, including the
    // route ping's, drop its result.
    m_Generation++;
    for (const QPointer<QNetworkReply>& reply : std::as_const(m_Replies)) {
        if (reply) {
            // Disconnected before abort(), so the finished signal that abort() raises does not
            // reach this object's handlers.
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
    }
    m_Replies.clear();
    m_Watchdog.stop();
}

void ConnectionTest::start(const QString& host)
{
    // A call during a run is ignored.
    if (m_Running) {
        return;
    }
    const QString configured = QSettings().value(QStringLiteral("speedtestorigin")).toString();
    // A non-empty setting goes through validation. An empty result fails the run below.
    m_Origin = configured.isEmpty() ? ServiceOrigin::current() : ServiceOrigin::validated(configured);
    m_Host = host;
    m_Running = true;
    m_Done = false;
    m_Failure.clear();
    m_Samples.clear();
    m_Latency = m_Jitter = m_Download = 0;
    m_Upload = -1;
    m_Route = ConnectionRecommendation::RouteUnknown;
    m_RouteMs = -1;
    // Emitted before the origin check, so QML sees the reset values even when the run fails at
    // once.
    emit changed();
    if (m_Origin.isEmpty()) {
        fail(tr("Sem servidor para o teste."));
        return;
    }
    // A fresh manager for each run; finish() and fail() hand it to deleteLater.
    m_Network = std::make_unique<QNetworkAccessManager>();
    m_Network->setStrictTransportSecurityEnabled(true);
    m_LatencyRequests = 0;
    qInfo() << "Connection test started";
    phase();
    latencyStep();
}

void ConnectionTest::phase()
{
    m_Watchdog.start();
}

QNetworkReply* ConnectionTest::get(qint64 bytes)
{
    QNetworkRequest request(
        QUrl(m_Origin + QStringLiteral("/__down?bytes=%1&r=%2").arg(bytes).arg(cacheBuster())));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = m_Network->get(request);
    // abortAll() reaches requests through this list. Its QPointer entries turn null once a reply
    // is deleted.
    m_Replies.append(reply);
    return reply;
}

void ConnectionTest::latencyStep()
{
    const int generation = m_Generation;
    // Shared, so the handler owns the clock after this call returns. Requests run one at a time,
    // each started from the previous one's handler.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QNetworkReply* reply = get(0);
    connect(reply, &QNetworkReply::finished, this, [this, reply, clock, generation] {
        const qint64 ns = clock->nsecsElapsed();
        // deleteLater only defers the deletion, so the reply stays usable for the rest of the
        // handler.
        reply->deleteLater();
        if (generation != m_Generation) {
            return;
        }
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
            fail(tr("O servidor de teste não respondeu."));
            return;
        }
        m_LatencyRequests++;
        if (m_LatencyRequests > kWarmUpRequests) {
            // Server processing time is subtracted so that only network time remains. 42.3 ms
            // measured with dur=2 gives 40.3, rounded to 40, and a sample is never below 1.
            const double rtt = static_cast<double>(ns) / 1e6 - serverTimingMs(reply->rawHeader("Server-Timing"));
            m_Samples.append(std::max(1.0, std::round(rtt)));
        }
        if (m_LatencyRequests < kLatencyRequests) {
            latencyStep();
            return;
        }
        m_Latency = median(m_Samples);
        // This jitter comes from the HTTP samples; measureRoute() replaces it when the ping
        // answers.
        m_Jitter = meanAbsoluteDifference(m_Samples);
        emit changed();
        phase();
        probeDownload();
    });
}

void ConnectionTest::probeDownload()
{
    const int generation = m_Generation;
    m_Clock.start();
    QNetworkReply* reply = get(kProbeBytes);
    auto received = std::make_shared<qint64>(0);
    // Body bytes are skipped as they arrive, and only their count is kept.
    connect(reply, &QNetworkReply::readyRead, this, [reply, received] { *received += reply->skip(reply->bytesAvailable()); });
    connect(reply, &QNetworkReply::finished, this, [this, reply, received, generation] {
        *received += reply->skip(reply->bytesAvailable());
        const qint64 bytes = *received;
        reply->deleteLater();
        if (generation != m_Generation) {
            return;
        }
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200 || bytes == 0) {
            fail(tr("O servidor de teste não respondeu."));
            return;
        }
        const double probe = megabitsPerSecond(bytes, m_Clock.nsecsElapsed());
        // Sized to about five seconds at the probe rate. 80 Mbit/s is 10,000,000 bytes a second,
        // times 5 is 50,000,000; 4 Mbit/s would give 2,500,000, which is raised to 4,000,000.
        const qint64 total = std::clamp<qint64>(static_cast<qint64>(probe * 1e6 / 8 * 5), kMinimumDownloadBytes,
                                                kMaximumDownloadBytes);
        phase();
        measureDownload(total);
    });
}

void ConnectionTest::measureDownload(qint64 total)
{
    const int generation = m_Generation;
    // Four parallel requests each ask for a quarter of the total, so 50,000,000 becomes 12,500,000
    // each.
    const qint64 each = std::llround(static_cast<double>(total) / 4);
    m_Bytes = 0;
    m_Pending = 4;
    m_Clock.start();
    for (int i = 0; i < 4; i++) {
        QNetworkReply* reply = get(each);
        connect(reply, &QNetworkReply::readyRead, this, [this, reply] { m_Bytes += reply->skip(reply->bytesAvailable()); });
        connect(reply, &QNetworkReply::finished, this, [this, reply, generation] {
            m_Bytes += reply->skip(reply->bytesAvailable());
            reply->deleteLater();
            if (generation != m_Generation) {
                return;
            }
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
                fail(tr("O servidor de teste não respondeu."));
                return;
            }
            // The rate uses the bytes of all four requests over the time until the last of them
            // finishes.
            if (--m_Pending == 0) {
                m_Download = megabitsPerSecond(m_Bytes, m_Clock.nsecsElapsed());
                emit changed();
                phase();
                measureUpload();
            }
        });
    }
}

void ConnectionTest::measureUpload()
{
    const int generation = m_Generation;
    // A link measured above 60 Mbit/s gets 4 MB per upload; any other gets 1.5 MB.
    const qint64 size = m_Download > 60 ? 4000000 : 1500000;
    const QByteArray body(size, 'x');
    m_Pending = 2;
    auto allGood = std::make_shared<bool>(true);
    m_Clock.start();
    for (int i = 0; i < 2; i++) {
        QNetworkRequest request(QUrl(m_Origin + QStringLiteral("/__up?r=%1").arg(cacheBuster())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
        QNetworkReply* reply = m_Network->post(request, body);
        m_Replies.append(reply);
        connect(reply, &QNetworkReply::finished, this, [this, reply, size, allGood, generation] {
            reply->deleteLater();
            if (generation != m_Generation) {
                return;
            }
            // A failed upload does not stop the test. The upload rate becomes -1 and the run goes
            // on.
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
                *allGood = false;
            }
            if (--m_Pending == 0) {
                // Both bodies count: two 1,500,000-byte uploads in 300 ms give 3,000,000 * 8 / 300
                // / 1000 = 80 Mbit/s.
                m_Upload = *allGood ? megabitsPerSecond(2 * size, m_Clock.nsecsElapsed()) : -1;
                emit changed();
                phase();
                measureRoute();
            }
        });
    }
}

void ConnectionTest::measureRoute()
{
    // With no host, the route stays RouteUnknown and the test ends here.
    if (m_Host.isEmpty()) {
        finish();
        return;
    }
    const int generation = m_Generation;
    auto* ping = new TailscalePing(this);
    connect(ping, &TailscalePing::finished, this,
            [this, ping, generation](const QString&, bool ok, bool direct, int milliseconds, int jitter,
                                     const QString& via) {
                ping->deleteLater();
                if (generation != m_Generation) {
                    return;
                }
                if (ok) {
                    // An answered ping supplies the route latency and replaces the HTTP jitter
                    // with its own.
                    m_Jitter = jitter;
                    m_RouteMs = milliseconds;
                    m_Route = direct ? ConnectionRecommendation::RouteDirect : ConnectionRecommendation::RouteRelay;
                } else {
                    m_Route = via == QLatin1String("missing") ? ConnectionRecommendation::RouteNoTailscale
                                                                : ConnectionRecommendation::RouteNoAnswer;
                }
                finish();
            });
    ping->start(m_Host);
}

void ConnectionTest::finish()
{
    m_Watchdog.stop();
    ConnectionRecommendation::Measured measured;
    measured.downloadMbps = m_Download;
    measured.latencyMs = m_Latency;
    measured.jitterMs = m_Jitter;
    measured.route = static_cast<ConnectionRecommendation::RouteState>(m_Route);
    measured.routeMs = m_RouteMs;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Logical size times the device pixel ratio gives physical pixels, which are what the
        // tiers are compared against: 1280x720 at 1.5 gives 1920x1080.
        const QSize pixels = screen->size() * screen->devicePixelRatio();
        measured.screenWidth = pixels.width();
        measured.screenHeight = pixels.height();
    }
    m_Suggestion = ConnectionRecommendation::from(measured);
    m_Running = false;
    m_Done = true;
    qInfo() << "Connection test done: latency" << m_Latency << "ms, jitter" << m_Jitter << "ms, download"
            << m_Download << "Mbit/s, upload" << m_Upload << "Mbit/s, route" << m_Route << "suggestion"
            << m_Suggestion.label << m_Suggestion.bitrateKbps << "kbit/s" << m_Suggestion.grade;
    // Released to deleteLater because finish() can run inside the handler of a reply this manager
    // owns.
    m_Network.release()->deleteLater();
    m_Replies.clear();
    emit changed();
}

void ConnectionTest::fail(const QString& why)
{
    qWarning() << "Connection test failed:" << why;
    abortAll();
    // Null when fail() runs before start() created the manager, as with an empty origin.
    if (m_Network) {
        m_Network.release()->deleteLater();
    }
    m_Running = false;
    // m_Done false keeps applySuggestion() from writing an older suggestion.
    m_Done = false;
    m_Failure = why;
    emit changed();
}

void ConnectionTest::applySuggestion()
{
    if (!m_Done) {
        return;
    }
    StreamingPreferences* preferences = StreamingPreferences::sharedInstance();
    preferences->setWidth(m_Suggestion.width);
    preferences->setHeight(m_Suggestion.height);
    preferences->setFps(m_Suggestion.fps);
    preferences->setAutoAdjustBitrate(false);
    preferences->setBitrateKbps(m_Suggestion.bitrateKbps);
    qInfo() << "Connection test suggestion applied:" << m_Suggestion.width << "x" << m_Suggestion.height
            << m_Suggestion.fps << "FPS" << m_Suggestion.bitrateKbps << "kbit/s";
}
