// Hostile packets for the mDNS parser. Whatever parses must also survive being written back out, and
// what the writer produces must parse again: the querier re-sends names it has heard. The records then
// go into the record cache, as the browser and resolver feed it, which must stay within its bounds.

#include <hosts/mdns/MdnsCache.h>
#include <hosts/mdns/MdnsParser.h>
#include <hosts/mdns/MdnsWriter.h>

#include <QCoreApplication>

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
    static int argc = 1;
    static char name[] = "mdns-fuzzer";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    static MdnsCache* cache = new MdnsCache(app);
    for (const MdnsRecord& record : message.records) {
        cache->addRecord(record);
        for (const MdnsRecord& held : cache->lookupRecords(record.name, MdnsRecord::ANY)) {
            if (held.ttl > MdnsCache::kMaxTtlSeconds) {
                std::abort();
            }
        }
        (void)cache->knownAnswers(record.name, record.type);
    }
    if (cache->size() > MdnsCache::kMaxRecords) {
        std::abort();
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
