/*
 * Works out, once at start-up, where logs, box art, the QML cache and the general cache live:
 * under the working directory in portable mode, otherwise under the platform cache location with
 * logs in the temporary directory. The accessors only return the strings initialize() stored, so
 * it must run before any of them or any other function here. findDataFile() looks for a named file
 * in a fixed order of places and falls back to the compiled-in resource path, and readDataFile()
 * reads whatever it picked. The cache helpers write, inspect and delete files by name inside the
 * cache directory.
 */
#include "DataPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtDebug>

namespace {
// Written once by initialize() before any other thread starts; read-only afterwards.
QString s_logDirectory;
QString s_boxArtCacheDirectory;
QString s_qmlCacheDirectory;
QString s_cacheDirectory;
} // namespace

void DataPaths::initialize(bool portable)
{
    if (portable) {
        const QString cwd = QDir::currentPath();
        s_logDirectory = cwd;
        s_boxArtCacheDirectory = cwd + "/boxart";
        s_qmlCacheDirectory = cwd + "/qmlcache";
        s_cacheDirectory = cwd + "/cache";
    } else {
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        // Logs go to the temporary directory rather than under the cache location.
        s_logDirectory = QDir::tempPath();
        s_boxArtCacheDirectory = cache + "/boxart";
        s_qmlCacheDirectory = cache + "/qmlcache";
        // Here box art and QML cache sit inside the cache directory, whereas in portable mode all
        // three are siblings under the working directory.
        s_cacheDirectory = cache;
    }
}

QString DataPaths::logDirectory() { return s_logDirectory; }
QString DataPaths::boxArtCacheDirectory() { return s_boxArtCacheDirectory; }
QString DataPaths::qmlCacheDirectory() { return s_qmlCacheDirectory; }
QString DataPaths::cacheDirectory() { return s_cacheDirectory; }

QString DataPaths::findDataFile(const QString& name)
{
    QStringList candidates;
    // Order decides which copy wins: a file written by writeCacheFile() shadows the working
    // directory, application data and the executable's directory.
    candidates << QDir(s_cacheDirectory).filePath(name) << QDir::current().filePath(name);
    // locate() returns an empty string when no application data copy exists, so a candidate is
    // added only when found.
    const QString appData = QStandardPaths::locate(QStandardPaths::AppDataLocation, name);
    if (!appData.isEmpty()) {
        candidates << appData;
    }
    candidates << QDir(QCoreApplication::applicationDirPath()).filePath(name);

    for (const QString& candidate : std::as_const(candidates)) {
        if (QFile::exists(candidate)) {
            qInfo() << "Found" << name << "at" << candidate;
            return candidate;
        }
    }

    // The resource path is returned without checking that it exists; readDataFile() then yields an
    // empty array if it cannot be opened.
    const QString builtIn = ":/data/" + name;
    qInfo() << "Found" << name << "at" << builtIn;
    return builtIn;
}

QByteArray DataPaths::readDataFile(const QString& name)
{
    QFile file(findDataFile(name));
    // A failed open and an empty file both give an empty array.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

void DataPaths::writeCacheFile(const QString& name, const QByteArray& data)
{
    // The directory is created on every write, so the cache may be removed at any time between
    // calls.
    QDir().mkpath(s_cacheDirectory);
    QFile file(QDir(s_cacheDirectory).filePath(name));
    // Truncate makes a shorter write replace the old contents entirely.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(data);
    }
}

QFileInfo DataPaths::cacheFileInfo(const QString& name)
{
    return QFileInfo(QDir(s_cacheDirectory).filePath(name));
}

void DataPaths::deleteCacheFile(const QString& name)
{
    QFile::remove(QDir(s_cacheDirectory).filePath(name));
}
