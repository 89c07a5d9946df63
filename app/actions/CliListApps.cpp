#include "CliListApps.h"

#include "CliHostSeek.h"
#include <hosts/ComputerManager.h>
#include <hosts/NvComputer.h>
#include <hosts/NvHTTP.h>
#include <screens/BoxArtManager.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <cstdio>
#include <exception>

namespace CliListApps {

namespace {

constexpr int kSeekTimeoutMs = 30000;

void printTo(FILE* stream, const QString& text)
{
    fputs(text.toLocal8Bit().constData(), stream);
    fflush(stream);
}

// A quote inside a quoted CSV field is doubled, or the line would no longer split into its fields.
QString csvQuoted(const QString& text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

Launcher::Launcher(const QString& computerName, const Options& options, QObject* parent)
    : QObject(parent), m_ComputerName(computerName), m_Options(options)
{
}

void Launcher::execute(ComputerManager* manager)
{
    if (m_State != StateInit) {
        return;
    }
    m_State = StateSeekComputer;

    CliHostSeek::start(this, manager, m_ComputerName, kSeekTimeoutMs);

    m_BoxArtManager = new BoxArtManager(this);

    if (m_Options.verbose) {
        printTo(stdout, tr("Establishing connection to PC...") + QLatin1Char('\n'));
    }
}

void Launcher::onComputerSeekFailed(const QString& text)
{
    m_State = StateFailed;
    printTo(stderr, text + QLatin1Char('\n'));
    QCoreApplication::exit(-1);
}

void Launcher::onComputerFound(NvComputer* computer, const QString& name, bool paired)
{
    if (m_State != StateSeekComputer) {
        return;
    }

    if (!paired) {
        m_State = StateFailed;
        printTo(stderr,
                tr("Computer %1 has not been paired. Please open Vantorell to pair before retrieving games "
                   "list.")
                        .arg(name) +
                    QLatin1Char('\n'));
        QCoreApplication::exit(-1);
        return;
    }

    m_State = StateListApps;
    if (m_Options.verbose) {
        printTo(stdout, tr("Loading app list...") + QLatin1Char('\n'));
    }

    // The request blocks; it runs on the pool and its answer comes back to this thread.
    QThreadPool::globalInstance()->start([this, computer]() {
        QVector<NvApp> apps;
        QString error;
        try {
            NvHTTP http(computer);
            apps = http.getAppList();
        } catch (const GfeHttpResponseException& e) {
            error = e.toQString();
        } catch (const QtNetworkReplyException& e) {
            error = e.toQString();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        QMetaObject::invokeMethod(
            this, [this, computer, apps, error]() { onAppListFetched(computer, apps, error); },
            Qt::QueuedConnection);
    });
}

void Launcher::onAppListFetched(NvComputer* computer, const QVector<NvApp>& apps, const QString& error)
{
    if (m_State != StateListApps) {
        return;
    }
    if (!error.isNull()) {
        m_State = StateFailed;
        printTo(stderr, error + QLatin1Char('\n'));
        QCoreApplication::exit(1);
        return;
    }
    printApps(computer, apps);

    // The pictures asked for while printing are fetched before the program ends, so the next listing
    // finds them in the cache. Each fetch is bounded by its requests' time-outs.
    BoxArtManager* boxArtManager = m_BoxArtManager;
    QThreadPool::globalInstance()->start([this, boxArtManager]() {
        boxArtManager->waitForFetches();
        QMetaObject::invokeMethod(
            this, []() { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
}

void Launcher::printApps(NvComputer* computer, const QVector<NvApp>& apps)
{
    QString output;
    if (m_Options.printCsv) {
        output +=
            QStringLiteral("Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL\n");
    }
    // Missing pictures are fetched for the next listing, but only so many per run: a host listing
    // thousands of apps must not keep the program fetching for hours.
    constexpr qsizetype kMaxPrefetches = 64;
    for (const NvApp& app : apps) {
        if (m_Options.printCsv) {
            const QUrl boxArt = m_BoxArtManager->loadBoxArt(
                computer, app, m_BoxArtManager->pendingFetchCount() < kMaxPrefetches);
            // One substitution pass: a name holding "%2" must not be filled in itself.
            output += QStringLiteral("%1,%2,%3,%4,%5,%6,%7\n")
                          .arg(csvQuoted(app.name), QString::number(app.id), boolText(app.hdrSupported),
                               boolText(app.appCollectorGame), boolText(app.hidden),
                               boolText(app.directLaunch), csvQuoted(boxArt.toDisplayString()));
        } else {
            output += app.name + QLatin1Char('\n');
        }
    }
    printTo(stdout, output);
}

} // namespace CliListApps
