import QtQuick
import QtQuick.Controls
import ComputerManager 1.0
import SdlGamepadKeyNavigation 1.0

// Quits the running app on the host, before a stream (quitRunningAppFn, answered by the manager's
// quitAppCompleted) or after one (finishingSession, whose cleanup quits the app and then reports
// sessionFinished). Before a stream it goes on to the next session when there is one, else back to
// the page below. Only the stream action reaches this page, so an error ends the program once its
// dialog is closed.
Item {
    id: page
    objectName: qsTr("Quitting")
    property bool toolBarVisible: false
    property string appName
    property var quitRunningAppFn
    property var nextSession: null
    property string nextAppName
    // The exit code an error dialog ends the program with; -1 keeps it running (the app grid).
    property int errorExitCode: 1

    // After a stream: the session whose end this page waits for, and what its stream page knew.
    property var finishingSession: null
    property bool quitAfter: false
    property string errorText: ""

    property bool started: false

    StackView.onActivated: {
        if (started) {
            return
        }
        started = true
        if (finishingSession !== null) {
            sessionConnections.target = finishingSession
        } else {
            managerConnections.enabled = true
            quitRunningAppFn()
        }
    }

    Connections {
        id: managerConnections
        target: ComputerManager
        enabled: false
        function onQuitAppCompleted(error) {
            managerConnections.enabled = false
            if (error !== undefined && error !== null) {
                window.showError(error, page.errorExitCode)
            } else if (page.nextSession !== null) {
                stackView.replace("qrc:/gui/StreamSegue.qml", {
                    "appName": page.nextAppName,
                    "session": page.nextSession,
                    "quitAfter": page.quitAfter
                })
                return
            }
            // The page below may already have replaced this one (the stream action starts its session
            // on the poll that completes the quit); then there is nothing left to pop.
            if (stackView.currentItem === page) {
                stackView.pop()
            }
        }
    }

    Connections {
        id: sessionConnections
        target: null
        ignoreUnknownSignals: true
        function onDisplayLaunchError(text) {
            console.error(text)
            page.errorText = page.errorText.length > 0 ? page.errorText + "\n\n" + text : text
        }
        function onSessionFinished(portTestResult) {
            SdlGamepadKeyNavigation.enable()
            if (page.quitAfter && page.errorText.length === 0) {
                Qt.quit()
                return
            }
            if (!page.quitAfter) {
                stackView.pop()
            }
            if (page.errorText.length > 0) {
                window.showError(page.errorText, page.quitAfter ? 1 : -1)
            }
        }
        function onReadyForDeletion() {
            sessionConnections.target = null
            page.finishingSession = null
            gc()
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
            text: qsTr("Quitting %1...").arg(page.appName)
            font.pointSize: 16
        }
    }
}
