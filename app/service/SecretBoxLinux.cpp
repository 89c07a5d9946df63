// The Linux choice of secret store: the desktop's Secret Service when one answers, else a key file.

#include "FileKeySecretBox.h"
#include "SecretServiceBox.h"

#include <QStandardPaths>
#include <QtDebug>

SecretBox& SecretBox::shared()
{
    // Never destroyed: other threads and static destructors may still protect or unprotect at exit.
    static SecretBox* box = []() -> SecretBox* {
        auto* keyring = new SecretServiceBox();
        if (keyring->available()) {
            qInfo() << "Service secrets are kept under a key in the Secret Service";
            return keyring;
        }
        delete keyring;
        const QString directory =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Orvo Deruz");
        qInfo() << "Service secrets are kept under a key file in" << directory;
        return new FileKeySecretBox(directory);
    }();
    return *box;
}
