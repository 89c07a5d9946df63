#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// The host answered with a failing status, or its certificate did not match the pinned one.
// Codes the client raises itself: 401 certificate mismatch, 418 missing audio device, 599 app still
// running after a quit, -1 malformed answer. Value type; any thread.
class GfeHttpResponseException : public std::exception
{
public:
    GfeHttpResponseException(int statusCode, const QString& message)
        : m_StatusCode(statusCode), m_StatusMessage(message.toUtf8())
    {
    }

    const char* what() const noexcept override { return m_StatusMessage.constData(); }
    int getStatusCode() const { return m_StatusCode; }
    QString getStatusMessage() const { return QString::fromUtf8(m_StatusMessage); }

    QString toQString() const
    {
        return getStatusMessage() + QStringLiteral(" (Error ") + QString::number(m_StatusCode) + ')';
    }

private:
    int m_StatusCode;
    QByteArray m_StatusMessage;
};
