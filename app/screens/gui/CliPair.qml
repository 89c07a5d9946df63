import QtQuick
import QtQuick.Controls
import ComputerManager 1.0

// The `pair` action's page: the stage, then the PIN the user confirms on the service's website.
// Escape, Back and Cancel leave without pairing.
Item {
    id: page
    objectName: qsTr("Pair")
    property bool toolBarVisible: false
    property string stageText: qsTr("Establishing connection to PC...")
    focus: true

    StackView.onActivated: {
        forceActiveFocus()
        if (!launcher.isExecuted()) {
            launcherConnections.enabled = true
            launcher.execute(ComputerManager)
        }
    }

    // Leaving before the pairing completed means it did not happen.
    function cancel() { Qt.exit(1) }

    Keys.onEscapePressed: cancel()
    Keys.onBackPressed: cancel()

    Connections {
        id: launcherConnections
        target: launcher
        enabled: false
        function onSearchingComputer() { page.stageText = qsTr("Establishing connection to PC...") }
        function onPairing(pcName, pin) {
            page.stageText = qsTr("PIN %1\nNo painel do cliente, abra Minha máquina e valide este PIN.").arg(pin)
        }
        function onSuccess() {
            if (launchAfterPairing) {
                if (launcher.launchApp()) {
                    Qt.quit()
                } else {
                    window.showError(qsTr("Could not open the streaming session."), 1)
                }
            } else {
                window.showMessage(qsTr("Pairing completed successfully"), 0)
            }
        }
        function onFailed(text) {
            console.error(text)
            window.showError(text, 1)
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 16
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            running: true
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            text: page.stageText
            font.pointSize: 16
        }
        Button {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Cancel")
            onClicked: page.cancel()
        }
    }
}
