import QtQuick
import QtQuick.Controls
import ComputerManager 1.0

// Quits the running app on the host before a stream (or after one). Without error it goes on to the
// next session when there is one, else back to the page below.
Item {
    id: page
    objectName: qsTr("Quitting")
    property bool toolBarVisible: false
    property string appName
    property var quitRunningAppFn
    property var nextSession: null
    property string nextAppName
    property bool started: false

    StackView.onActivated: {
        if (!started) {
            started = true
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
                window.showError(error)
            }
            if (error === undefined || error === null) {
                if (page.nextSession !== null) {
                    stackView.replace("qrc:/gui/StreamSegue.qml", {
                        "appName": page.nextAppName,
                        "session": page.nextSession
                    })
                    return
                }
            }
            stackView.pop()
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
