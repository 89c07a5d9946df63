import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import SdlGamepadKeyNavigation 1.0
import SystemProperties 1.0

// Carries one stream session inside the program's window: runs its checks and launch, shows the
// progress, the launch warnings and the errors, and hides the window while the stream has its own.
// With quitAfter set, a clean end of the stream ends the program and an error ends it once the
// error dialog is closed.
Item {
    id: page
    objectName: qsTr("Stream")
    property bool toolBarVisible: false

    property var session: null
    property string appName
    property bool quitAfter: false
    // Set when the host already runs this app, so the page says it is resuming.
    property bool resuming: false

    property string stageText: (resuming ? qsTr("Resuming %1...") : qsTr("Starting %1...")).arg(appName)
    property string errorText: ""
    property bool started: false

    StackView.onActivated: {
        if (started) {
            return
        }
        started = true
        sessionConnections.target = session
        // Let the page draw before the checks, which probe decoders and audio for a moment.
        Qt.callLater(page.initializeSession)
    }

    function hostWindow() {
        return page.Window.window
    }

    function initializeSession() {
        // The probe of the system query holds SDL video and a decoder until it is done.
        SystemProperties.waitForAsyncLoad()
        const combination = SdlGamepadKeyNavigation.getConnectedGamepads() > 0 ? "Start+Select+L1+R1"
                                                                                : "Ctrl+Alt+Shift+Q"
        hintLabel.text = qsTr("Press %1 to disconnect your session").arg(combination)
        // SDL's game controllers belong to the stream from here on.
        SdlGamepadKeyNavigation.disable()
        if (!session.initialize(hostWindow())) {
            page.finish(-1)
            return
        }

        const warnings = session.launchWarnings
        for (let i = 0; i < warnings.length; i++) {
            console.warn(warnings[i])
            toastModel.append({ "text": warnings[i] })
        }
        if (warnings.length > 0) {
            toastTimer.start()
            startTimer.start()
        } else {
            session.start()
        }
    }

    function startStreamOfProfile() {
        if (typeof orvoProfile !== "undefined" && orvoProfile && orvoProfile.startStream) {
            orvoProfile.startStream()
        }
    }

    function finishStreamOfProfile() {
        if (typeof orvoProfile !== "undefined" && orvoProfile && orvoProfile.finishStream) {
            orvoProfile.finishStream()
        }
    }

    function addError(text) {
        console.error(text)
        errorText = errorText.length > 0 ? errorText + "\n\n" + text : text
    }

    // The end of the page: after the session finished, or when it could not even start.
    function finish(portTestResult) {
        SdlGamepadKeyNavigation.enable()
        let text = errorText
        if (text.length > 0 && portTestResult > 0) {
            text += "\n\n" + qsTr("This network appears to block the ports streaming needs. Streaming may not "
                                  + "work while this PC is connected to it.")
        }
        const topWindow = hostWindow()
        if (!quitAfter) {
            stackView.pop()
        }
        if (quitAfter && text.length === 0) {
            Qt.quit()
            return
        }
        if (topWindow) {
            topWindow.show()
        }
        if (text.length > 0) {
            window.showError(text, quitAfter ? 1 : -1)
        } else if (quitAfter) {
            Qt.exit(1)
        }
    }

    Connections {
        id: sessionConnections
        target: null
        ignoreUnknownSignals: true

        function onStageStarting(stage) {
            page.stageText = qsTr("Starting %1...").arg(stage)
        }
        function onStageFailed(stage, errorCode, failingPorts) {
            let text = qsTr("Starting %1 failed: Error %2").arg(stage).arg(errorCode)
            if (failingPorts.length > 0) {
                text += "\n\n" + qsTr("Check your firewall and port forwarding rules for port(s): %1").arg(failingPorts)
            }
            page.addError(text)
        }
        function onConnectionStarted() {
            page.startStreamOfProfile()
            const topWindow = page.hostWindow()
            if (topWindow) {
                topWindow.hide()
            }
        }
        function onDisplayLaunchError(text) {
            page.addError(text)
        }
        function onQuitStarting() {
            page.finishStreamOfProfile()
            const topWindow = page.hostWindow()
            if (topWindow) {
                topWindow.show()
            }
            // The quit page follows the session to its end from here.
            stackView.replace("qrc:/gui/QuitSegue.qml", {
                "appName": page.appName,
                "finishingSession": page.session,
                "quitAfter": page.quitAfter,
                "errorText": page.errorText
            })
        }
        function onSessionFinished(portTestResult) {
            page.finishStreamOfProfile()
            page.finish(portTestResult)
        }
        function onReadyForDeletion() {
            sessionConnections.target = null
            page.session = null
            gc()
        }
    }

    Timer {
        id: startTimer
        interval: 3500
        onTriggered: page.session.start()
    }

    Timer {
        id: toastTimer
        interval: 3000
        onTriggered: toastModel.clear()
    }

    ListModel {
        id: toastModel
    }

    Column {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 16
        spacing: 8
        Repeater {
            model: toastModel
            delegate: Rectangle {
                width: Math.min(toastText.implicitWidth + 32, page.width / 2)
                height: toastText.implicitHeight + 20
                radius: 6
                color: "#2a1a4a"
                Label {
                    id: toastText
                    anchors.centerIn: parent
                    width: parent.width - 32
                    text: model.text
                    wrapMode: Text.Wrap
                }
            }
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
        Label {
            id: hintLabel
            anchors.horizontalCenter: parent.horizontalCenter
            font.pointSize: 11
            opacity: 0.8
        }
    }
}
