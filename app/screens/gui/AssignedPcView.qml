import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The assigned cloud PC as a page of its own (no page navigates here): the machine page of the dashboard
// for a window that has one.
Item {
    id: assignedPc
    objectName: qsTr("Minha máquina")
    required property var home

    OrvoMachinePage {
        anchors.fill: parent
        home: assignedPc.home
    }
}
