import QtQuick
import QtQuick.Controls

// What a grid shows instead of its cells: no host found yet, a host that went away or was
// unpaired, or a host without apps to show. An optional button offers the way on.
Item {
    id: view
    property string text
    property bool busy: false
    property string actionText: ""
    signal actionTriggered()

    Column {
        anchors.centerIn: parent
        spacing: 16
        width: Math.min(parent.width - 64, 560)

        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: view.busy
            running: view.busy
        }
        Label {
            width: parent.width
            text: view.text
            font.pointSize: 15
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        Button {
            id: actionButton
            anchors.horizontalCenter: parent.horizontalCenter
            visible: view.actionText.length > 0
            text: view.actionText
            onClicked: view.actionTriggered()
            Keys.onReturnPressed: view.actionTriggered()
            Keys.onEnterPressed: view.actionTriggered()
        }
    }

    function takeFocus() {
        if (actionButton.visible) {
            actionButton.forceActiveFocus(Qt.TabFocusReason)
        }
    }
}
