#pragma once

#include <QNetworkCookieJar>
#include <QString>
#include <QUrl>

class SecretBox;

// The cookie jar of every network manager the QML engine makes. Besides keeping cookies as any jar does,
// it keeps a sealed copy (SecretBox) of the last persistent service session cookie in the settings
// store "Orvo Deruz"/"Desktop Login", so a remember-me sign-in outlives the process, and it hands the
// cookie to the presence store. Called on the thread of the manager that owns it; several jars on
// several threads share the store through their own QSettings objects.
class OrvoSessionCookies : public QNetworkCookieJar
{
    Q_OBJECT

public:
    static constexpr const char* kCookieName = "ORVO_DERUZ_SESSION";

    explicit OrvoSessionCookies(QObject* parent = nullptr);
    // For tests: another origin and box.
    OrvoSessionCookies(const QString& origin, SecretBox& box, QObject* parent = nullptr);

    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;

private:
    void restore();
    void removeStored();

    const QUrl m_Origin;
    SecretBox& m_Box;
};
