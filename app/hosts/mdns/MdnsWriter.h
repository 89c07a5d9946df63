#pragma once

#include "MdnsMessage.h"

#include <QByteArray>

// Encodes a message for sending: the header, the questions, `answerCount` records as answers and the
// rest as additional records. Names are written uncompressed. Any thread; no state.
class MdnsWriter
{
public:
    // An RFC 6762 packet may not exceed 9000 bytes of payload.
    static constexpr int kMaxPacketSize = 9000;

    // Empty when a name is not valid (MdnsName::toLabels), a record has no encodable data (an address
    // of the wrong family, a TXT string over 255 bytes) or the packet would be too large.
    static QByteArray toPacket(const MdnsMessage& message);
};
