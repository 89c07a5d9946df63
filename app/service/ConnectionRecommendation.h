#pragma once

#include <QString>
#include <QStringList>

// Turns the connection test's measurements into stream settings, a grade and notes for the person.
// Pure; any thread.
class ConnectionRecommendation
{
public:
    enum RouteState
    {
        RouteUnknown = 0, // not measured (no machine ready)
        RouteDirect = 1,
        RouteRelay = 2,
        RouteNoTailscale = 3,
        RouteNoAnswer = 4,
    };

    struct Measured
    {
        double downloadMbps = 0;
        double latencyMs = 0;
        double jitterMs = 0;
        RouteState route = RouteUnknown;
        int routeMs = -1; // the route's latency when it answered
        int screenWidth = 0;
        int screenHeight = 0;
    };

    QString label;     // "4K", "1440p", "1080p", "720p"
    int width = 1280;
    int height = 720;
    int fps = 60;
    int bitrateKbps = 0;
    QString grade;     // "Excelente", "Boa", "Regular", "Fraca"
    QStringList notes;

    static ConnectionRecommendation from(const Measured& measured);
};
