#pragma once

#include <QQmlNetworkAccessManagerFactory>

// The QML engine's network factory: every manager it makes owns a new OrvoSessionCookies jar, and all
// those jars share one store, so the service session is the same for every request of the screens.
// The engine calls create() from its own threads; the factory holds no state.
class OrvoSessionNetworkFactory : public QQmlNetworkAccessManagerFactory
{
public:
    QNetworkAccessManager* create(QObject* parent) override;
};
