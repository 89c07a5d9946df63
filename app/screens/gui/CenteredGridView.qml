import QtQuick
import QtQuick.Controls

// A grid whose columns of whole cells sit in the middle of the space it is given.
GridView {
    id: grid
    property int minimumMargin: 16
    readonly property int columns: Math.max(1, Math.floor((parent.width - 2 * minimumMargin) / cellWidth))

    anchors.top: parent.top
    anchors.bottom: parent.bottom
    anchors.topMargin: minimumMargin
    x: Math.max(minimumMargin, (parent.width - columns * cellWidth) / 2)
    width: columns * cellWidth
    clip: true
    keyNavigationEnabled: true
    keyNavigationWraps: false
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
}
