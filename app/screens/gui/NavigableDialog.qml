import QtQuick
import QtQuick.Controls

// A modal dialog for keyboard and gamepad: its first focusable item takes the focus when it opens,
// Return and Enter accept, Escape rejects.
Dialog {
    id: dialog
    modal: true
    anchors.centerIn: Overlay.overlay
    // Whatever should have the focus once open; the footer's buttons otherwise.
    property Item initialFocusItem: null

    onOpened: {
        if (initialFocusItem) {
            initialFocusItem.forceActiveFocus(Qt.TabFocusReason)
        } else if (footer) {
            footer.forceActiveFocus(Qt.TabFocusReason)
        }
    }
}
