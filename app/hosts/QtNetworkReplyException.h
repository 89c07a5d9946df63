#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <exception>

// The transport to the host failed; the code is Qt's network error number (4 for a time-out).
// Value type; any thread.
class QtNetworkReplyException : public std::exception
{
public:
    QtNetworkReplyException(QNetworkReply::NetworkError error, const QString& errorText)
        : m_Error(error), m_ErrorText(errorText.toUtf8())
    {
    }

    const char* what() const noexcept override { return m_ErrorText.constData(); }
    QNetworkReply::NetworkError getError() const { return m_Error; }
    QString getErrorText() const { return QString::fromUtf8(m_ErrorText); }

    QString toQString() const
    {
        return getErrorText() + QStringLiteral(" (Error ") + QString::number(static_cast<int>(m_Error)) + ')';
    }

private:
    QNetworkReply::NetworkError m_Error;
    QByteArray m_ErrorText;
};
