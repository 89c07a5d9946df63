#pragma once

#include "MdnsRecord.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>

#include <cstdint>

// Records heard on the link, each kept until its TTL runs out. A record announced with TTL 0 (a
// goodbye) and records displaced by a cache-flush announcement go one second later (RFC 6762
// sections 10.1 and 10.2), so a goodbye racing a fresh announcement cannot wipe it. While a record
// lives, `shouldQuery` asks for it again at 80, 85, 90 and 95% of its TTL (plus up to 2% jitter), so
// an interested browser or resolver can refresh it before it expires. Owner thread only.
class MdnsCache : public QObject
{
    Q_OBJECT

public:
    // Anyone on the link can send records: beyond this many, a new record displaces the one closest to
    // its end, and no record is kept longer than the ceiling whatever TTL it came with (75 minutes,
    // the longest TTL a responder is told to use).
    static constexpr int kMaxRecords = 4096;
    static constexpr uint32_t kMaxTtlSeconds = 75 * 60;

    explicit MdnsCache(QObject* parent = nullptr);

    void addRecord(const MdnsRecord& record);

    // The most recently received live record of this name and type.
    bool lookupRecord(const QByteArray& name, uint16_t type, MdnsRecord& record) const;
    // Every live record of this name and type (MdnsRecord::ANY: every type), most recent first, each
    // with `ttl` set to the whole seconds it has left (rounded up).
    QList<MdnsRecord> lookupRecords(const QByteArray& name, uint16_t type) const;
    // The records a query may list as known answers: those with more than half their TTL left
    // (RFC 6762 section 7.1).
    QList<MdnsRecord> knownAnswers(const QByteArray& name, uint16_t type) const;

    int size() const { return m_Count; }

signals:
    void shouldQuery(const MdnsRecord& record);
    // After the record has left the cache.
    void recordExpired(const MdnsRecord& record);

private:
    struct Entry
    {
        MdnsRecord record;
        int64_t receivedMs = 0;
        int64_t lifetimeMs = 0;
        int64_t expiresMs = 0;
        QList<int64_t> queryAtMs; // ascending
    };

    int64_t now() const { return m_Clock.elapsed(); }
    void refresh(Entry& entry, const MdnsRecord& record, int64_t nowMs);
    // Removes the live record closest to its end; returns it with TTL 0.
    MdnsRecord evictOne();
    static void expireSoon(Entry& entry, int64_t nowMs);
    QList<MdnsRecord> collect(const QByteArray& name, uint16_t type, bool knownOnly) const;
    void onTimer();
    // Full scan for the earliest event.
    void reschedule();
    // Makes the timer fire no later than `atMs`.
    void scheduleBy(int64_t atMs);

    QHash<QByteArray, QList<Entry>> m_Entries; // by MdnsName::key of the owner name
    int m_Count = 0;
    bool m_FullReported = false;
    int64_t m_NextEventMs = INT64_MAX; // when the timer fires; INT64_MAX while it is stopped
    QElapsedTimer m_Clock;
    QTimer m_Timer;
};
