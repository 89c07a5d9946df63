#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QString>

// Where logs, caches and data files live. initialize() runs once on the main thread during start-up,
// before any other thread exists; afterwards every thread may read.
class DataPaths
{
public:
    static void initialize(bool portable);

    static QString logDirectory();
    static QString boxArtCacheDirectory();
    static QString qmlCacheDirectory();
    static QString cacheDirectory();

    // First existing copy of the named data file: cache, working directory, application data, next to
    // the executable; otherwise the copy compiled into the resources (":/data/<name>").
    static QString findDataFile(const QString& name);
    static QByteArray readDataFile(const QString& name);
    static void writeCacheFile(const QString& name, const QByteArray& data);
    static QFileInfo cacheFileInfo(const QString& name);
    static void deleteCacheFile(const QString& name);
};
