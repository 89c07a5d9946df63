#include "OrvoSessionNetworkFactory.h"

#include "OrvoServiceNetworkManager.h"
#include "OrvoSessionCookies.h"

QNetworkAccessManager* OrvoSessionNetworkFactory::create(QObject* parent)
{
    auto* manager = new OrvoServiceNetworkManager(parent);
    // The manager takes the jar as its child.
    manager->setCookieJar(new OrvoSessionCookies(manager));
    return manager;
}
