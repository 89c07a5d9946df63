/*
 * Seals and opens secrets with a per-user key kept in a file. protect and unprotect both go
 * through key(), which caches the key under m_Lock after the first successful read or creation.
 * readKey checks the file's owner, mode and size through the open descriptor. createKey makes the
 * file with O_EXCL, so two processes never both write one. When a key can be neither read nor
 * made, the cache stays empty and the next call tries again.
 */
#include "FileKeySecretBox.h"

#include "SecretEnvelope.h"

#include <QDir>
#include <QFile>
#include <QtDebug>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileKeySecretBox::FileKeySecretBox(QString directory) : m_Directory(std::move(directory)) {}

QString FileKeySecretBox::keyPath() const
{
    return QDir(m_Directory).filePath(QStringLiteral("secret-box.key"));
}

QByteArray FileKeySecretBox::protect(const QByteArray& plain)
{
    // Empty input seals to empty output without touching the key file, so no key is created for
    // nothing.
    if (plain.isEmpty()) {
        return {};
    }
    const QByteArray k = key();
    return k.isEmpty() ? QByteArray() : SecretEnvelope::seal(k, SecretEnvelope::KF_KEY_FILE, plain);
}

QByteArray FileKeySecretBox::unprotect(const QByteArray& sealed)
{
    // An envelope of another form can never open here; do not make a key just to find that out.
    if (sealed.isEmpty() || SecretEnvelope::formOf(sealed) != SecretEnvelope::KF_KEY_FILE) {
        return {};
    }
    const QByteArray k = key();
    return k.isEmpty() ? QByteArray() : SecretEnvelope::open(k, SecretEnvelope::KF_KEY_FILE, sealed);
}

QByteArray FileKeySecretBox::key()
{
    QMutexLocker locker(&m_Lock);
    if (!m_Key.isEmpty()) {
        return m_Key;
    }
    // `missing` tells "no file" (ENOENT) apart from a file that exists but is refused; only the
    // first leads to creating a key, so a refused file is never overwritten.
    bool missing = false;
    QByteArray k = readKey(missing);
    if (k.isEmpty() && missing) {
        bool raced = false;
        k = createKey(raced);
        if (raced) {
            // Another process made it between our look and our create: use theirs.
            k = readKey(missing);
        }
    }
    // When the re-read also fails, k is empty, the cache stays empty and this call answers empty.
    m_Key = k;
    return k;
}

QByteArray FileKeySecretBox::readKey(bool& missing) const
{
    const QByteArray path = QFile::encodeName(keyPath());
    // O_NOFOLLOW refuses a symlink as the last path part; the checks below use fstat on this
    // descriptor, so they describe the very file that is read.
    const int fd = open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        if (!missing) {
            qWarning() << "Secret key file cannot be opened:" << keyPath() << strerror(errno);
        }
        return {};
    }
    struct stat st {};
    QByteArray k(SecretEnvelope::kKeySize, Qt::Uninitialized);
    // `(st_mode & 077) == 0` means no group or other permission bit is set; the size must be
    // exactly kKeySize, so a truncated or padded file is refused.
    bool good = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
                st.st_size == SecretEnvelope::kKeySize;
    if (good) {
        good = read(fd, k.data(), static_cast<size_t>(k.size())) == k.size();
    }
    close(fd);
    if (!good) {
        qWarning() << "Secret key file refused (not a private file of this user, or the wrong size):" << keyPath();
        return {};
    }
    return k;
}

QByteArray FileKeySecretBox::createKey(bool& raced) const
{
    const QByteArray dir = QFile::encodeName(m_Directory);
    // chmod runs even when the folder already existed, so an existing folder is tightened to 0700
    // too.
    if (!QDir().mkpath(m_Directory) || chmod(dir.constData(), 0700) != 0) {
        qWarning() << "Secret key folder cannot be made private:" << m_Directory;
        return {};
    }
    QByteArray k(SecretEnvelope::kKeySize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(k.size())) != 1) {
        qWarning() << "Secret key cannot be drawn";
        return {};
    }
    const QByteArray path = QFile::encodeName(keyPath());
    // O_EXCL makes the open fail with EEXIST when the file appeared after readKey looked; key()
    // turns that into a second read.
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        raced = errno == EEXIST;
        if (!raced) {
            qWarning() << "Secret key file cannot be created:" << keyPath() << strerror(errno);
        }
        return {};
    }
    // On a short write or a failed fsync the partial file is unlinked, so a later attempt sees
    // ENOENT and creates the key afresh.
    const bool written = write(fd, k.constData(), static_cast<size_t>(k.size())) == k.size() && fsync(fd) == 0;
    close(fd);
    if (!written) {
        qWarning() << "Secret key file cannot be written:" << keyPath();
        unlink(path.constData());
        return {};
    }
    return k;
}
