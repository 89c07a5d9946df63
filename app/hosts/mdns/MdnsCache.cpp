/*
 * Keeps records in lists keyed by owner name, with one single-shot timer armed for the earliest
 * expiry or refresh point of any entry. addRecord schedules early removal for goodbyes and flushed
 * records, refreshes a matching entry or appends a new one, evicting when full. onTimer removes
 * expired entries and pops due refresh points, re-arms the timer, then emits. m_NextEventMs lets
 * scheduleBy only pull the timer earlier; only reschedule, after a full scan, moves it later.
 * Lookups change nothing and skip entries already past expiry that the timer has not yet removed.
 */
#include "MdnsCache.h"

#include "MdnsName.h"

#include <QDebug>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// Used both as the delay before a goodbye or flush takes effect and as the window that counts as
// one announcement burst.
constexpr int64_t kFlushDelayMs = 1000;
// QTimer takes an int; far-off events are reached in steps.
constexpr int64_t kMaxTimerMs = 3600 * 1000;

} // namespace

MdnsCache::MdnsCache(QObject* parent) : QObject(parent)
{
    // All times in the cache are milliseconds on this monotonic clock, counted from construction.
    m_Clock.start();
    m_Timer.setSingleShot(true);
    connect(&m_Timer, &QTimer::timeout, this, &MdnsCache::onTimer);
}

// E.g. TTL 120 s: lifetime 120000 ms and a first refresh point between 96000 and 98400 ms after
// receipt. Points stay ascending because 5% steps exceed the 2% jitter. A TTL of 100000 s is first
// cut to 4500 s.
void MdnsCache::refresh(Entry& entry, const MdnsRecord& record, int64_t nowMs)
{
    entry.record = record;
    entry.record.ttl = std::min(record.ttl, kMaxTtlSeconds);
    entry.receivedMs = nowMs;
    entry.lifetimeMs = int64_t(entry.record.ttl) * 1000;
    entry.expiresMs = nowMs + entry.lifetimeMs;
    entry.queryAtMs.clear();
    for (int percent : {80, 85, 90, 95}) {
        const double fraction = (percent + QRandomGenerator::global()->bounded(2.0)) / 100.0;
        entry.queryAtMs.append(nowMs + int64_t(double(entry.lifetimeMs) * fraction));
    }
}

void MdnsCache::expireSoon(Entry& entry, int64_t nowMs)
{
    // Never extends the expiry: an entry already due within the second keeps its earlier time.
    // Clearing the refresh points stops further shouldQuery signals for it.
    entry.expiresMs = std::min(entry.expiresMs, nowMs + kFlushDelayMs);
    entry.queryAtMs.clear();
}

void MdnsCache::addRecord(const MdnsRecord& record)
{
    const int64_t nowMs = now();
    const QByteArray key = MdnsName::key(record.name);
    auto it = m_Entries.find(key);

    // A goodbye for a record not in the cache is dropped, never stored.
    if (record.ttl == 0) {
        if (it != m_Entries.end()) {
            for (Entry& entry : *it) {
                if (entry.record.sameRecordAs(record)) {
                    expireSoon(entry, nowMs);
                    scheduleBy(entry.expiresMs);
                }
            }
        }
        return;
    }

    if (it != m_Entries.end()) {
        if (record.cacheFlush) {
            // The sender says this is the whole set for the name and type; older members are stale.
            // Members heard within the last second belong to the same announcement burst.
            for (Entry& entry : *it) {
                if (entry.record.type == record.type && !entry.record.sameRecordAs(record) &&
                    entry.receivedMs < nowMs - kFlushDelayMs) {
                    expireSoon(entry, nowMs);
                    scheduleBy(entry.expiresMs);
                }
            }
        }
        for (Entry& entry : *it) {
            if (entry.record.sameRecordAs(record)) {
                // A later expiry may leave the timer early; it then looks again.
                refresh(entry, record, nowMs);
                scheduleBy(entry.queryAtMs.first());
                return;
            }
        }
    }

    MdnsRecord evicted;
    bool wasFull = false;
    // Evicting before the insert keeps the count at or below kMaxRecords. The warning is logged
    // once, until onTimer sees the count fall below the limit again.
    if (m_Count >= kMaxRecords) {
        if (!m_FullReported) {
            qWarning() << "mDNS: record cache is full with" << m_Count
                       << "records; new ones displace those closest to expiry";
            m_FullReported = true;
        }
        evicted = evictOne();
        wasFull = true;
    }
    Entry entry;
    refresh(entry, record, nowMs);
    m_Entries[key].append(entry);
    m_Count++;
    scheduleBy(entry.queryAtMs.first());
    // The cache is consistent before anyone hears about it.
    if (wasFull) {
        emit recordExpired(evicted);
    }
}

MdnsRecord MdnsCache::evictOne()
{
    // The scan covers every entry, and a strict comparison makes the first entry met win a tie. A
    // victim always exists here because the cache holds at least kMaxRecords entries.
    auto victimList = m_Entries.end();
    qsizetype victimIndex = -1;
    int64_t soonest = INT64_MAX;
    for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it) {
        for (qsizetype i = 0; i < it->size(); i++) {
            if (it->at(i).expiresMs < soonest) {
                soonest = it->at(i).expiresMs;
                victimList = it;
                victimIndex = i;
            }
        }
    }
    MdnsRecord gone = victimList->at(victimIndex).record;
    gone.ttl = 0;
    victimList->removeAt(victimIndex);
    if (victimList->isEmpty()) {
        m_Entries.erase(victimList);
    }
    m_Count--;
    return gone;
}

QList<MdnsRecord> MdnsCache::collect(const QByteArray& name, uint16_t type, bool knownOnly) const
{
    const int64_t nowMs = now();
    QList<const Entry*> matches;
    const auto it = m_Entries.constFind(MdnsName::key(name));
    if (it != m_Entries.constEnd()) {
        for (const Entry& entry : *it) {
            // Entries past expiry are skipped even when the timer has not yet removed them.
            if ((type != MdnsRecord::ANY && entry.record.type != type) || entry.expiresMs <= nowMs) {
                continue;
            }
            // E.g. lifetime 120000 ms: with 60000 ms left an entry is excluded, with 60001 ms left
            // it is included.
            if (knownOnly && (entry.expiresMs - nowMs) * 2 <= entry.lifetimeMs) {
                continue;
            }
            matches.append(&entry);
        }
    }
    // A stable sort keeps entries received in the same millisecond in list order, so
    // lookupRecord's first result is the latest received.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Entry* a, const Entry* b) { return a->receivedMs > b->receivedMs; });
    QList<MdnsRecord> records;
    records.reserve(matches.size());
    for (const Entry* entry : matches) {
        MdnsRecord record = entry->record;
        // Rounds up, so a live entry never reports TTL 0: 1500 ms left gives 2 and 1 ms gives 1.
        record.ttl = uint32_t((entry->expiresMs - nowMs + 999) / 1000);
        records.append(record);
    }
    return records;
}

bool MdnsCache::lookupRecord(const QByteArray& name, uint16_t type, MdnsRecord& record) const
{
    const QList<MdnsRecord> records = collect(name, type, false);
    if (records.isEmpty()) {
        return false;
    }
    record = records.first();
    return true;
}

QList<MdnsRecord> MdnsCache::lookupRecords(const QByteArray& name, uint16_t type) const
{
    return collect(name, type, false);
}

QList<MdnsRecord> MdnsCache::knownAnswers(const QByteArray& name, uint16_t type) const
{
    return collect(name, type, true);
}

void MdnsCache::onTimer()
{
    // Cleared because the timer has just fired; reschedule then arms it afresh.
    m_NextEventMs = INT64_MAX;
    const int64_t nowMs = now();
    QList<MdnsRecord> expired;
    QList<MdnsRecord> due;
    for (auto it = m_Entries.begin(); it != m_Entries.end();) {
        QList<Entry>& entries = *it;
        for (qsizetype i = 0; i < entries.size();) {
            Entry& entry = entries[i];
            if (entry.expiresMs <= nowMs) {
                MdnsRecord gone = entry.record;
                gone.ttl = 0;
                expired.append(gone);
                entries.removeAt(i);
                m_Count--;
                continue;
            }
            bool ask = false;
            // Several refresh points passed by a late timer collapse into one shouldQuery; e.g.
            // waking after both 80% and 85% pops two points but asks once.
            while (!entry.queryAtMs.isEmpty() && entry.queryAtMs.first() <= nowMs) {
                entry.queryAtMs.removeFirst();
                ask = true;
            }
            if (ask) {
                MdnsRecord record = entry.record;
                record.ttl = uint32_t((entry.expiresMs - nowMs + 999) / 1000);
                due.append(record);
            }
            i++;
        }
        // Names left with no entries are erased so the hash does not grow with departed hosts.
        it = entries.isEmpty() ? m_Entries.erase(it) : std::next(it);
    }
    if (m_Count < kMaxRecords) {
        m_FullReported = false;
    }
    // Re-armed before emitting, so addRecord calls from listeners compare against the new
    // m_NextEventMs.
    reschedule();
    // The cache is consistent before anyone hears about it; listeners may add records from here.
    for (const MdnsRecord& record : due) {
        emit shouldQuery(record);
    }
    for (const MdnsRecord& record : expired) {
        emit recordExpired(record);
    }
}

void MdnsCache::reschedule()
{
    int64_t next = INT64_MAX;
    for (const QList<Entry>& entries : std::as_const(m_Entries)) {
        for (const Entry& entry : entries) {
            next = std::min(next, entry.expiresMs);
            if (!entry.queryAtMs.isEmpty()) {
                next = std::min(next, entry.queryAtMs.first());
            }
        }
    }
    // Reset before scheduling so the timer may move later. With no entries, next stays INT64_MAX,
    // scheduleBy returns at once and the timer stays stopped.
    m_NextEventMs = INT64_MAX;
    m_Timer.stop();
    scheduleBy(next);
}

void MdnsCache::scheduleBy(int64_t atMs)
{
    if (atMs >= m_NextEventMs) {
        return;
    }
    const int64_t nowMs = now();
    // Past times give 0. E.g. an event two hours ahead arms the timer for one hour; onTimer then
    // finds nothing due and reschedule covers the rest.
    const int64_t delay = std::clamp<int64_t>(atMs - nowMs, 0, kMaxTimerMs);
    m_NextEventMs = nowMs + delay;
    m_Timer.start(int(delay));
}
