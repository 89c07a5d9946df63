#pragma once

#include <QByteArray>
#include <QMap>

#include <cstdint>

// One service instance found by a browser. A value type; any thread.
class MdnsService
{
public:
    QByteArray type;     // "_nvstream._tcp.local."
    QByteArray name;     // the instance label, as people read it: "Living Room PC"
    QByteArray hostname; // the SRV target: "living-room.local."
    uint16_t port = 0;
    QMap<QByteArray, QByteArray> attributes;

    bool operator==(const MdnsService& other) const = default;
};
