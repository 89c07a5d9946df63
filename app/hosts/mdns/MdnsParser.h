#pragma once

#include "MdnsMessage.h"

#include <QByteArray>
#include <QString>

// Decodes one received mDNS packet. Everything is read through an MdnsCursor; a packet that is not
// well formed (short header, counts the packet cannot hold, truncated records, record data that does
// not match its length, names over 255 bytes, labels of unknown type, compression pointers that do not
// point strictly backwards) is rejected as a whole with a reason for the log. Any thread; no state.
class MdnsParser
{
public:
    static constexpr int kHeaderSize = 12;

    // On failure `message` is left unspecified and `error` names what was wrong and where.
    static bool parse(const QByteArray& packet, MdnsMessage& message, QString& error);
};
