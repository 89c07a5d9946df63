import QtQuick
import QtQuick.Controls

// Placeholder page: its screen arrives with its own piece of work.
Item {
    objectName: "OrvoAccess"
    property bool toolBarVisible: false

    BusyIndicator {
        anchors.centerIn: parent
        running: true
    }
}
