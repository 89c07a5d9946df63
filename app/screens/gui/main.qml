import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Window

ApplicationWindow {
    id: window
    visible: true
    width: 1280
    height: 720
    title: qsTr("Orvo Deruz")

    // Pages set this to false to hide the toolbar while they are shown.
    property bool toolBarVisible: stackView.currentItem ? (stackView.currentItem.toolBarVisible !== false) : true

    header: ToolBar {
        visible: window.toolBarVisible
        Label {
            anchors.centerIn: parent
            text: stackView.currentItem && stackView.currentItem.title ? stackView.currentItem.title : ""
            font.pointSize: 14
        }
    }

    StackView {
        id: stackView
        anchors.fill: parent
        focus: true
        Component.onCompleted: push(initialView)
    }

    function showError(text) {
        errorDialog.text = text
        errorDialog.open()
    }

    Dialog {
        id: errorDialog
        property alias text: errorLabel.text
        anchors.centerIn: parent
        modal: true
        title: qsTr("Error")
        standardButtons: Dialog.Ok
        Label {
            id: errorLabel
            wrapMode: Text.Wrap
        }
    }
}
