import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A message box for keyboard and gamepad: the last button has focus, Left and Right move between the
// buttons, Return and Enter press the focused one, Escape answers "no" (or closes).
Dialog {
    id: dialog

    property alias text: messageLabel.text
    // Yes and No instead of OK.
    property bool yesNo: false
    property string iconText: yesNo ? "?" : "!"

    signal yesClicked()
    signal noClicked()

    modal: true
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.NoAutoClose

    contentItem: Row {
        spacing: 16
        Label {
            text: dialog.iconText
            font.pointSize: 22
            font.bold: true
            color: Material.accent
        }
        Label {
            id: messageLabel
            width: Math.min(implicitWidth, 400)
            wrapMode: Text.Wrap
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        padding: 12
        spacing: 8

        // Right to left: the last button in reading order comes first here.
        Button {
            id: lastButton
            text: dialog.yesNo ? qsTr("No") : qsTr("OK")
            flat: true
            onClicked: dialog.answer(!dialog.yesNo)
            Keys.onReturnPressed: dialog.answer(!dialog.yesNo)
            Keys.onEnterPressed: dialog.answer(!dialog.yesNo)
            Keys.onEscapePressed: dialog.answer(!dialog.yesNo)
            Keys.onLeftPressed: if (dialog.yesNo) yesButton.forceActiveFocus(Qt.TabFocusReason)
        }
        Button {
            id: yesButton
            visible: dialog.yesNo
            text: qsTr("Yes")
            flat: true
            onClicked: dialog.answer(true)
            Keys.onReturnPressed: dialog.answer(true)
            Keys.onEnterPressed: dialog.answer(true)
            Keys.onEscapePressed: dialog.answer(false)
            Keys.onRightPressed: lastButton.forceActiveFocus(Qt.TabFocusReason)
        }
    }

    function answer(yes) {
        close()
        if (yes) {
            yesClicked()
        } else {
            noClicked()
        }
    }

    // A keyboard reason, so the focused button shows it.
    onOpened: lastButton.forceActiveFocus(Qt.TabFocusReason)
}
