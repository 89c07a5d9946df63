#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <optional>

// Reads the body of a service answer. The service speaks JSON objects; anything else (an oversized body,
// broken JSON, an array or a scalar) is no answer, and the caller keeps its last good state. Pure
// functions, any thread.
class ServiceAnswer
{
public:
    // Larger answers are refused unread: no call of the service needs more.
    static constexpr qsizetype kMaxBytes = 256 * 1024;

    static std::optional<QJsonObject> parse(const QByteArray& body);

    // A string field, or empty when it is missing, not a string or longer than maxLength characters.
    static QString stringField(const QJsonObject& object, const QString& name, qsizetype maxLength = 2048);
};
