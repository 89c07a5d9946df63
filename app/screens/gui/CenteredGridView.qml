import QtQuick

// A grid whose whole cells are centred: the space left over beside the last column is split evenly
// between the two sides.
GridView {
    id: grid

    readonly property int columns: Math.max(1, Math.floor(width / cellWidth))

    leftMargin: Math.max(0, Math.floor((width - columns * cellWidth) / 2))
    rightMargin: leftMargin

    // GridView counts its columns from the width less the margins it had when the width changed, and a
    // new margin alone does not lay the cells out again; a direction flip (once the bindings settle) does.
    onLeftMarginChanged: Qt.callLater(relayout)

    // A grid filled after it was made has no current cell, and its keys (Return, Menu) act on the
    // current one: the first cell becomes current as soon as there is one.
    onCountChanged: if (count > 0 && currentIndex < 0) currentIndex = 0

    function relayout() {
        const direction = layoutDirection
        layoutDirection = direction === Qt.LeftToRight ? Qt.RightToLeft : Qt.LeftToRight
        layoutDirection = direction
    }
}
