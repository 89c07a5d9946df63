import QtQuick
import QtQuick.Controls
import ComputerManager 1.0

// The `quit` action's page: a spinner with the stage; a failure is shown and ends the program.
Item {
    id: page
    objectName: qsTr("Quit")
    property bool toolBarVisible: false
    property string stageText: qsTr("Establishing connection to PC...")

    StackView.onActivated: {
        if (!launcher.isExecuted()) {
            launcherConnections.enabled = true
            launcher.execute(ComputerManager)
        }
    }

    Connections {
        id: launcherConnections
        target: launcher
        enabled: false
        function onSearchingComputer() { page.stageText = qsTr("Establishing connection to PC...") }
        function onQuittingApp() { page.stageText = qsTr("Quitting app...") }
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
            text: page.stageText
            font.pointSize: 16
        }
    }
}
