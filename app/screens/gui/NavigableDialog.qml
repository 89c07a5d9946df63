import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A dialog for keyboard and gamepad: when it opens the last button has focus, Left and Right move
// between the buttons, Return and Enter press the focused one. The icon follows the buttons: a question
// mark for Yes/No, an exclamation mark otherwise. The text is capped at 400 pixels wide.
Dialog {
    id: dialog

    property alias text: messageLabel.text
    property string iconText: (standardButtons & Dialog.Yes) ? "?" : "!"
    // Whatever should have the focus once open (a text field); the last button otherwise.
    property Item initialFocusItem: null

    modal: true
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape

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
            objectName: "dialogText"
            width: Math.min(implicitWidth, 400)
            wrapMode: Text.Wrap
        }
    }

    footer: DialogButtonBox {
        id: buttonBox
        Keys.onLeftPressed: dialog.moveFocus(-1)
        Keys.onRightPressed: dialog.moveFocus(1)
        Keys.onReturnPressed: dialog.pressFocused()
        Keys.onEnterPressed: dialog.pressFocused()
    }

    // The footer's buttons in reading order.
    function buttons() {
        const list = []
        for (let i = 0; i < buttonBox.count; i++) {
            const item = buttonBox.itemAt(i)
            if (item && item.visible) {
                list.push(item)
            }
        }
        list.sort(function(a, b) { return a.mapToItem(null, 0, 0).x - b.mapToItem(null, 0, 0).x })
        return list
    }

    function focusedIndex(list) {
        for (let i = 0; i < list.length; i++) {
            if (list[i].activeFocus) {
                return i
            }
        }
        return -1
    }

    function moveFocus(step) {
        const list = buttons()
        const index = focusedIndex(list)
        const next = Math.max(0, Math.min(list.length - 1, (index < 0 ? list.length - 1 : index) + step))
        if (list.length > 0) {
            list[next].forceActiveFocus(Qt.TabFocusReason)
        }
    }

    function pressFocused() {
        const list = buttons()
        const index = focusedIndex(list)
        if (index >= 0) {
            list[index].clicked()
        }
    }

    onOpened: {
        if (initialFocusItem) {
            initialFocusItem.forceActiveFocus(Qt.TabFocusReason)
            return
        }
        const list = buttons()
        if (list.length > 0) {
            list[list.length - 1].forceActiveFocus(Qt.TabFocusReason)
        }
    }
}
