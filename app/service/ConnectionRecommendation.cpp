/*
 * Maps measured bandwidth, latency, jitter and route state to one of four resolution tiers, a
 * bitrate, a grade and a list of notes. Tiers are tried from largest to smallest, and the first
 * one that both fits the screen and has enough usable bandwidth wins.
 */
#include "ConnectionRecommendation.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace {

// minimumMbps is the usable bandwidth a tier needs, and maximumMbps caps the bitrate chosen for
// it.
struct Tier
{
    const char* label;
    int width;
    int height;
    double minimumMbps;
    double maximumMbps;
};

// Ordered highest first for the loop in from(). 720p needs 0 Mbps, so it is taken on any screen it
// fits.
constexpr Tier kTiers[] = {
    {"4K", 3840, 2160, 45, 100},
    {"1440p", 2560, 1440, 28, 60},
    {"1080p", 1920, 1080, 12, 40},
    {"720p", 1280, 720, 0, 15},
};

QString tr(const char* text)
{
    return QCoreApplication::translate("OrvoConnectionTestCard", text);
}

} // namespace

ConnectionRecommendation ConnectionRecommendation::from(const Measured& measured)
{
    // Only three quarters of the measured download rate counts as usable for the stream.
    const double usable = 0.75 * measured.downloadMbps;
    // Kept when no tier fits, as on a screen smaller than 1280x720.
    const Tier* chosen = &kTiers[3];
    for (const Tier& tier : kTiers) {
        // A screen of unknown size (0) does not rule any tier out.
        const bool fits = measured.screenWidth <= 0 ||
                          (tier.width <= measured.screenWidth + 1 && tier.height <= measured.screenHeight + 1);
        if (usable >= tier.minimumMbps && fits) {
            chosen = &tier;
            break;
        }
    }
    ConnectionRecommendation result;
    result.label = QString::fromLatin1(chosen->label);
    result.width = chosen->width;
    result.height = chosen->height;
    result.fps = 60;
    // Clamped between 3 Mbps and the tier's cap, then rounded to half-Mbps steps. A 50 Mbps
    // download gives 37.5 usable, which 1440p (cap 60) keeps; times 2 is 75, times 500 is 37500
    // kbps. A 2 Mbps download gives 1.5, raised to 3, so 3000 kbps.
    result.bitrateKbps = static_cast<int>(std::lround(2 * std::clamp(usable, 3.0, chosen->maximumMbps))) * 500;

    const bool routeAnswered = measured.route == RouteDirect || measured.route == RouteRelay;
    // The route's own latency is used when the route answered with a value; otherwise the HTTP
    // latency is used.
    const double lag = routeAnswered && measured.routeMs >= 0 ? measured.routeMs : measured.latencyMs;
    if (measured.downloadMbps < 6) {
        result.notes << tr("Internet abaixo do mínimo recomendado (6 Mbps). Espere imagem mais simples.");
    }
    if (lag > 70) {
        result.notes << tr("Latência alta. Prefira cabo de rede e feche downloads em segundo plano.");
    }
    if (measured.jitterMs > 20) {
        result.notes << tr("Conexão instável. Use cabo ou Wi-Fi 5 GHz perto do roteador.");
    }
    if (measured.route == RouteRelay) {
        result.notes << tr("A conexão com sua máquina passa por um relay do Tailscale. Isso aumenta a latência; "
                           "reinicie o Tailscale ou o roteador.");
    } else if (measured.route == RouteNoTailscale) {
        result.notes << tr("Tailscale não encontrado neste PC. Instale-o pela aba Acesso.");
    } else if (measured.route == RouteNoAnswer) {
        result.notes << tr("Sua máquina não respondeu pelo Tailscale. Confira se o Tailscale está conectado.");
    }

    // Up to 5 points. For example, 50 Mbps, 25 ms and 3 ms jitter score 2+2+1 = 5, Excelente; 20
    // Mbps, 45 ms and 10 ms jitter score 1+1+0 = 2, Regular.
    const int score = (measured.downloadMbps >= 40 ? 2 : measured.downloadMbps >= 15 ? 1 : 0) +
                      (lag <= 30 ? 2 : lag <= 60 ? 1 : 0) + (measured.jitterMs <= 5 ? 1 : 0);
    result.grade = score >= 5 ? tr("Excelente") : score >= 3 ? tr("Boa") : score >= 2 ? tr("Regular") : tr("Fraca");
    return result;
}
