/*
 * Accepts a service reply only when it is within kMaxBytes, parses as JSON without error and has
 * an object at its root. Each refusal is logged with its reason and gives nullopt. stringField
 * reads one string member with a length cap.
 */
#include "ServiceAnswer.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QtDebug>

std::optional<QJsonObject> ServiceAnswer::parse(const QByteArray& body)
{
    // Checked before parsing, so an oversized body is never parsed at all.
    if (body.size() > kMaxBytes) {
        qWarning() << "Service answer refused: body of" << body.size() << "bytes is over the limit of" << kMaxBytes;
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning() << "Service answer refused: malformed JSON at offset" << error.offset << error.errorString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        qWarning() << "Service answer refused: not a JSON object";
        return std::nullopt;
    }
    return document.object();
}

QString ServiceAnswer::stringField(const QJsonObject& object, const QString& name, qsizetype maxLength)
{
    const QJsonValue value = object.value(name);
    if (!value.isString()) {
        return {};
    }
    const QString text = value.toString();
    // Length is counted in UTF-16 code units. At the default 2048, a 2049-unit string comes back
    // empty, the same as a missing field.
    return text.size() > maxLength ? QString() : text;
}
