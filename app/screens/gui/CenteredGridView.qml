import QtQuick

// A grid whose whole cells are centred: the space left over beside the last column is split evenly
// between the two sides.
GridView {
    id: grid

    readonly property int columns: Math.max(1, Math.floor(width / cellWidth))

    leftMargin: Math.max(0, Math.floor((width - columns * cellWidth) / 2))
    rightMargin: leftMargin
}
