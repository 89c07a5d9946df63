#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <array>
#include <optional>

// The service's word on which client versions may still be used: the classification of its release
// answer and the start-up gate that asks before anything else runs. The pure functions may be called
// from any thread; runStartupReleaseCheck from the main thread only, before the GUI exists.
class ReleaseCheck
{
public:
    enum Status
    {
        CheckFailed = 0,
        UpToDate = 1,
        UpdateOptional = 2,
        UpdateRequired = 3,
    };

    using Version = std::array<int, 3>;

    // "a.b.c" with one to five decimal digits per part, else nothing.
    static std::optional<Version> parseVersion(const QString& text);
    static Status classifyRelease(const QString& installed, const QJsonObject& windows);
    // The release answer as it arrives: its "windows" object, or nothing when the body is no bounded
    // JSON object with one.
    static std::optional<QJsonObject> windowsOf(const QByteArray& body);

    // Asks the service and shows the boxes; false means the program must exit. True at once when the
    // service is turned off (an empty origin).
    static bool runStartupReleaseCheck();
};
