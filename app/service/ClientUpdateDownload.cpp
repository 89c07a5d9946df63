/*
 * Downloads the installer from the service origin into a folder, hashing each chunk with SHA-256
 * as it lands in a temporary ".part" file. start() checks the inputs, opens the partial file and
 * issues the request. readyRead feeds drain(), which enforces the size cap and then writes and
 * hashes each chunk. The reply's finished signal runs complete(), which checks status, size and
 * digest, renames the file on success and removes older installers. m_Busy spans start() to
 * complete(), and m_Failed holds the verdict that complete() acts on once.
 */
#include "ClientUpdateDownload.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QUrl>
#include <QtDebug>

namespace {

// Upper bound on one read in drain(); the loop repeats until the reply's buffer is empty.
constexpr qint64 kChunkBytes = 65536;
// Caps what the reply buffers before drain() reads it, so a fast link cannot pile up memory in the
// reply.
constexpr qint64 kReadBufferBytes = 131072;
// Qt's transfer timeout aborts the request when no bytes move for 60 seconds, not when the whole
// download takes longer than that.
constexpr int kTransferTimeoutMs = 60000;
const char kInstallerPath[] = "/downloads/OrvoDeruz-Setup.exe";

} // namespace

ClientUpdateDownload::ClientUpdateDownload(QObject* parent) : QObject(parent) {}

ClientUpdateDownload::~ClientUpdateDownload()
{
    if (m_Reply) {
        // Nothing may reach this object once it is gone; the partial file goes with m_File.
        m_Reply->disconnect(this);
        // The disconnect above matters because abort() can emit finished, which would otherwise
        // run complete() on an object being destroyed.
        m_Reply->abort();
    }
}

bool ClientUpdateDownload::isVersion(const QString& text)
{
    // Three dot-separated groups of one to five digits: "2.10.0" passes, while "2.10" and
    // "2.10.0-rc" fail. The version also goes into file names, so only digits and dots reach them.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,5}\\.[0-9]{1,5}\\.[0-9]{1,5}$"));
    return pattern.match(text).hasMatch();
}

bool ClientUpdateDownload::isDigest(const QString& text)
{
    // Exactly 64 hex digits, the length of a SHA-256 hex string. Either case passes, and start()
    // lowers it to match toHex().
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return pattern.match(text).hasMatch();
}

void ClientUpdateDownload::start(const QString& origin, const QString& folder, const QString& version,
                                 const QString& sha256)
{
    // A second request returns without emitting finished(), so the running download's own
    // finished() stays the only answer.
    if (m_Busy) {
        qInfo() << "Client update download already running; request ignored";
        return;
    }
    if (!isVersion(version) || !isDigest(sha256)) {
        qWarning() << "Client update download refused: malformed version or digest" << version;
        emit finished(false, QString());
        return;
    }
    // mkpath creates any missing parent folders and also returns true when the folder already
    // exists.
    if (origin.isEmpty() || folder.isEmpty() || !QDir().mkpath(folder)) {
        qWarning() << "Client update download: no service or no download folder" << folder;
        emit finished(false, QString());
        return;
    }

    m_Folder = QDir(folder).absolutePath();
    m_Version = version;
    m_Expected = sha256.toLower();
    m_Failed = false;
    // A partial file until the digest matches: nothing half-written ever carries the installer's name.
    m_File = std::make_unique<QTemporaryFile>(
        QDir(m_Folder).filePath(QStringLiteral("OrvoDeruz-Setup-%1-XXXXXX.part").arg(version)));
    // QTemporaryFile replaces XXXXXX with random characters and removes the file on destruction
    // unless auto-remove is turned off. That removal is what discards failed downloads.
    if (!m_File->open()) {
        qWarning() << "Client update download: cannot create a file in" << m_Folder << m_File->errorString();
        m_File.reset();
        emit finished(false, QString());
        return;
    }

    m_Network = std::make_unique<QNetworkAccessManager>();
    m_Network->setStrictTransportSecurityEnabled(true);
    // Redirects are followed only within the same origin. With HSTS on, a host that announced it
    // is reached over HTTPS.
    m_Network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkRequest request(QUrl(origin + QString::fromLatin1(kInstallerPath)));
    // AlwaysNetwork bypasses the cache, so the bytes hashed are the ones the server sends now.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(kTransferTimeoutMs);

    // m_Busy is set only after every early exit, so a refused start leaves the object idle.
    m_Busy = true;
    m_Hash = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
    m_Reply = m_Network->get(request);
    m_Reply->setReadBufferSize(kReadBufferBytes);
    qInfo() << "Client update download started:" << version << "into" << m_Folder;
    connect(m_Reply, &QNetworkReply::readyRead, this, &ClientUpdateDownload::drain);
    connect(m_Reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        // Percent of the announced size: 32768 of 65536 bytes gives 50. When the size is unknown
        // (total 0 or -1), the value is -1.
        emit progress(total <= 0 ? -1 : static_cast<int>(received * 100 / total));
    });
    connect(m_Reply, &QNetworkReply::finished, this, &ClientUpdateDownload::complete);
}

void ClientUpdateDownload::fail(const char* why)
{
    // Only the first reason is logged; m_Failed stays set until the next start().
    if (!m_Failed) {
        qWarning() << "Client update download failed:" << why;
    }
    m_Failed = true;
}

void ClientUpdateDownload::drain()
{
    if (!m_Reply || !m_File) {
        return;
    }
    while (!m_Failed && m_Reply->bytesAvailable() > 0) {
        const QByteArray chunk = m_Reply->read(kChunkBytes);
        // Checked before writing. A file at 209,700,000 bytes plus a 65,536-byte chunk would reach
        // 209,765,536, over kMaxBytes, so the download stops with nothing past the cap written.
        if (m_File->size() + chunk.size() > kMaxBytes) {
            fail("larger than the size limit");
            // abort() ends the reply with an error, and complete() then runs through the finished
            // signal.
            m_Reply->abort();
            return;
        }
        if (m_File->write(chunk) != chunk.size()) {
            fail("short write to the partial file");
            m_Reply->abort();
            return;
        }
        // Hashing only what was written keeps the digest in step with the file's contents.
        m_Hash->addData(chunk);
    }
}

void ClientUpdateDownload::complete()
{
    // A second finished, or one arriving after the reply was detached, finds m_Reply null and
    // returns.
    if (!m_Busy || !m_Reply) {
        return;
    }
    // Picks up the last bytes, which can arrive together with the finished signal.
    drain();
    QNetworkReply* reply = m_Reply;
    // Clearing m_Reply makes drain() and the destructor leave this reply alone from here on.
    m_Reply = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The checks run in order and the first hit wins. An abort from drain() shows up here as a
    // transfer error, while its own reason is already in the log.
    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "Client update download: transfer error" << reply->error() << "status" << status;
        m_Failed = true;
    } else if (status != 200) {
        fail("HTTP status other than 200");
    } else if (m_File->size() == 0) {
        fail("empty file");
    } else if (QString::fromLatin1(m_Hash->result().toHex()) != m_Expected) {
        fail("SHA-256 does not match the published digest");
    } else if (!m_File->flush()) {
        fail("flush of the partial file");
    }
    reply->disconnect(this);
    reply->deleteLater();

    bool ok = !m_Failed;
    if (ok) {
        const QString target = QDir(m_Folder).filePath(QStringLiteral("OrvoDeruz-Setup-%1.exe").arg(m_Version));
        // QFile::rename does not overwrite, so an installer of the same version from an earlier
        // run is removed first.
        QFile::remove(target);
        m_File->close();
        if (m_File->rename(target)) {
            // Without this, the reset below would delete the renamed installer.
            m_File->setAutoRemove(false);
            m_InstallerPath = target;
            removeLeftovers(target);
            qInfo() << "Client update verified and kept:" << target;
        } else {
            qWarning() << "Client update download: cannot rename the verified file to" << target;
            ok = false;
        }
    }
    // A failed file is removed here (auto-remove), never kept under any name.
    m_File.reset();
    m_Hash.reset();
    m_Busy = false;
    const QString location = ok ? m_Folder : QString();
    // The manager is deleted later because this runs inside its own reply's signal.
    m_Network.release()->deleteLater();
    emit finished(ok, location);
}

// Installers of other versions and partial files of runs that died: they would pile up otherwise.
void ClientUpdateDownload::removeLeftovers(const QString& keep) const
{
    // Matches both kept installers and stray partial files. Every match except keep is deleted,
    // and QFileInfo is used for the comparison so that two spellings of one path count as the same
    // file.
    const QDir folder(m_Folder);
    const QStringList names = folder.entryList(
        {QStringLiteral("OrvoDeruz-Setup-*.exe"), QStringLiteral("OrvoDeruz-Setup-*.part")}, QDir::Files);
    for (const QString& name : names) {
        const QString path = folder.filePath(name);
        if (QFileInfo(path) != QFileInfo(keep)) {
            qInfo() << "Removing an old client installer:" << name;
            QFile::remove(path);
        }
    }
}
