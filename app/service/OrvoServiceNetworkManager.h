#pragma once

#include <QNetworkAccessManager>

// A network manager of the QML engine. Requests to the service origin over https also trust the
// test-only certificate authorities (ServiceOrigin::testAuthorities); nothing else is changed, and TLS
// errors are never ignored. Used on the thread that created it.
class OrvoServiceNetworkManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    explicit OrvoServiceNetworkManager(QObject* parent = nullptr);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;
};
