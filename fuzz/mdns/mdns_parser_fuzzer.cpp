// Hostile packets for the mDNS parser. Whatever parses must also survive being written back out, and
// what the writer produces must parse again: the querier re-sends names it has heard.

#include "MdnsParser.h"
#include "MdnsWriter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray packet = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    MdnsMessage message;
    QString error;
    if (!MdnsParser::parse(packet, message, error)) {
        if (error.isEmpty()) {
            std::abort(); // every rejection must say why
        }
        return 0;
    }
    const QByteArray written = MdnsWriter::toPacket(message);
    if (!written.isEmpty()) {
        MdnsMessage again;
        if (!MdnsParser::parse(written, again, error) || again.queries.size() != message.queries.size() ||
            again.records.size() != message.records.size()) {
            std::abort();
        }
    }
    return 0;
}
