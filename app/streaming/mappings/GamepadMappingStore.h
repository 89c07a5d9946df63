#pragma once

#include <QMap>
#include <QString>

// One user mapping: the joystick GUID and the rest of its SDL mapping line (name, then bindings).
struct GamepadMapping
{
    QString guid;
    QString mapping;

    bool operator==(const GamepadMapping&) const = default;
};

// The user's mappings by GUID, in GUID order. QMap is itself a shared, reference-counted value: every
// load builds a new one and copies share it until one of them changes.
using GamepadMappingStore = QMap<QString, GamepadMapping>;
