#pragma once

#include "SecretBox.h"

#include <QMutex>
#include <QString>

// The form used where no Secret Service answers: envelopes sealed under a per-user random key kept in a
// file of its own (created exclusively, mode 0600, in a 0700 folder of the user's config directory).
// A key file that is not a regular file of this user, is readable by others or has the wrong size is
// refused rather than used or replaced. Any thread.
class FileKeySecretBox : public SecretBox
{
public:
    explicit FileKeySecretBox(QString directory);

    QByteArray protect(const QByteArray& plain) override;
    QByteArray unprotect(const QByteArray& sealed) override;

    // The key file's path inside the directory.
    QString keyPath() const;

private:
    // The key, read or made on first use; empty when neither works.
    QByteArray key();
    QByteArray readKey(bool& missing) const;
    QByteArray createKey(bool& raced) const;

    const QString m_Directory;
    QMutex m_Lock;
    QByteArray m_Key; // guarded by m_Lock
};
