import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ComputerManager 1.0

// Adds a host by address (name, IPv4, [IPv6] or either with ":port"). The outcome arrives from the
// manager's computerAddCompleted; a failure is shown with the port test's finding.
NavigableDialog {
    id: dialog
    title: qsTr("Add PC manually")
    standardButtons: Dialog.Ok | Dialog.Cancel
    initialFocusItem: addressField

    signal addFailed(string text)

    onOpened: addressField.text = ""
    onAccepted: {
        const address = addressField.text.trim()
        if (address.length === 0) {
            return
        }
        console.info("Adding PC manually")
        addConnections.enabled = true
        ComputerManager.addNewHostManually(address)
    }

    ColumnLayout {
        spacing: 12
        Label {
            text: qsTr("Enter the IP address of your host PC:")
        }
        TextField {
            id: addressField
            objectName: "addPcAddressField"
            Layout.preferredWidth: 360
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            Keys.onReturnPressed: dialog.accept()
            Keys.onEnterPressed: dialog.accept()
        }
    }

    Connections {
        id: addConnections
        target: ComputerManager
        enabled: false
        function onComputerAddCompleted(success, detectedPortBlocking) {
            addConnections.enabled = false
            if (success) {
                return
            }
            let text = qsTr("Unable to connect to the specified PC.")
            if (detectedPortBlocking) {
                text += "\n\n" + qsTr("This PC's Internet connection is blocking Vantorell. Streaming over the "
                                      + "Internet may not work while connected to this network.")
            }
            dialog.addFailed(text)
        }
    }
}
