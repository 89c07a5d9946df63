#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

// Where the Orvo Deruz web service lives: ORVO_SERVICE_ORIGIN, else the setting "serviceorigin", else
// the production origin. Either one set to an empty value turns the service off, for people who stream
// only from a host PC of their own. https is required unless the host is loopback, so a session cookie and a
// password never cross a network in clear. Any thread (the values are read once, then immutable).
class ServiceOrigin
{
public:
    static constexpr const char* kDefaultOrigin = "https://orvoderuz.com";

    // The origin in force ("scheme://host[:port]", no trailing slash), or empty when the configured
    // one is refused; then every service call fails as a service that does not answer.
    static QString current();
    // The normalised origin for a configured text, or empty when it is not acceptable.
    static QString validated(const QString& text);
    // True when the origin is explicitly set empty: no release gate, and the GUI opens the host grid.
    static bool disabled();
    static bool isLoopbackHost(const QString& host);

    // Extra certificate authorities trusted for the service origin only; test-only, from the PEM file
    // named by ORVO_SERVICE_TEST_CA. Empty in normal use.
    static QList<QSslCertificate> testAuthorities();
};
