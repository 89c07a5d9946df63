import QtQuick
import QtQuick.Controls
import ComputerManager 1.0

// The `stream` action's page: finds host and app, asks before quitting another running app, and
// hands the session to the stream page. A failure is shown and ends the program.
Item {
    id: page
    objectName: qsTr("Stream")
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
        function onSearchingApp() { page.stageText = qsTr("Loading app list...") }
        function onSessionCreated(appName, session) {
            // The program ends after a clean stream.
            var properties = {
                "appName": appName,
                "session": session,
                "quitAfter": true
            }
            if (stackView.currentItem === page) {
                // No transition: the stream page looks like this one, and it starts the session only
                // once it is active, which an animated push puts off by the animation's length.
                stackView.push("qrc:/gui/StreamSegue.qml", properties, StackView.Immediate)
            } else {
                // The quit page is still on top: the session comes with the poll that shows the old app
                // gone, just before that page hears the quit completed and would pop whatever is on top.
                stackView.replace("qrc:/gui/StreamSegue.qml", properties)
            }
        }
        function onAppQuitRequired(appName) {
            quitAppDialog.appName = appName
            console.info("Asking:", quitAppDialog.text)
            quitAppDialog.open()
        }
        function onFailed(text) {
            console.error(text)
            window.showError(text, 1)
        }
    }

    NavigableMessageDialog {
        id: quitAppDialog
        property string appName
        yesNo: true
        text: qsTr("Are you sure you want to quit %1? Any unsaved progress will be lost.").arg(appName)
        onYesClicked: stackView.push("qrc:/gui/QuitSegue.qml", {
            "appName": appName,
            "quitRunningAppFn": function() { launcher.quitRunningApp() }
        })
        // Declining leaves the action undone.
        onNoClicked: Qt.exit(1)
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
