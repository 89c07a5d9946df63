import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import SdlGamepadKeyNavigation 1.0

ApplicationWindow {
    id: window
    visible: true
    width: 1280
    height: 760
    minimumWidth: 960
    minimumHeight: 640
    title: qsTr("Orvo Deruz")

    Material.theme: Material.Dark
    Material.accent: "#8950ff"
    Material.primary: "#4c00ff"
    Material.foreground: "#f5efff"
    Material.background: "#0d0815"

    // Cleared by the settings page after a language change so Back returns to the first page.
    property bool clearOnBack: false

    // Pages that run their own show (command-line, stream and quit pages) set this to false.
    property bool toolBarVisible: stackView.currentItem ? (stackView.currentItem.toolBarVisible !== false) : true

    // The first page of a GUI launch is the access screen; every other page needs its signed-in account.
    readonly property var firstPage: stackView.depth > 0 ? stackView.get(0, StackView.DontLoad) : null
    readonly property bool requiresLogin: isGuiLaunch && serviceEnabled &&
        (!firstPage || firstPage.objectName === undefined || firstPage.email === undefined || firstPage.email === "")
    readonly property bool dashboardShown: isGuiLaunch && stackView.depth === 1 && !requiresLogin

    onRequiresLoginChanged: {
        if (requiresLogin && stackView.depth > 1) {
            console.info("Sign-in required: back to the access screen")
            stackView.pop(null)
        }
    }

    header: ToolBar {
        visible: window.toolBarVisible
        height: 44
        Material.background: "#150c24"

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            spacing: 8

            ToolButton {
                visible: stackView.depth > 1
                text: "\u2190"
                onClicked: window.goBack()
            }
            Image {
                source: "qrc:/res/orvo-logo.png"
                sourceSize.height: 28
                fillMode: Image.PreserveAspectFit
                Layout.preferredHeight: 28
            }
            Label {
                text: qsTr("Orvo Deruz")
                font.pointSize: 13
                font.bold: true
            }
            Label {
                text: stackView.currentItem && stackView.currentItem.objectName ? stackView.currentItem.objectName : ""
                font.pointSize: 12
                elide: Label.ElideRight
                horizontalAlignment: Qt.AlignHCenter
                Layout.fillWidth: true
            }
            Label {
                visible: stackView.currentItem && stackView.currentItem.objectName === qsTr("Settings")
                text: qsTr("Version %1").arg(Qt.application.version)
                opacity: 0.7
            }
            ToolButton {
                objectName: "settingsButton"
                visible: !window.requiresLogin &&
                         !(stackView.currentItem && stackView.currentItem.objectName === qsTr("Settings"))
                text: "\u2699"
                font.pointSize: 16
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Settings")
                onClicked: window.openSettings()
            }
            // The host grid, for people streaming from a host PC of their own.
            ToolButton {
                objectName: "computersButton"
                visible: isGuiLaunch && serviceEnabled && !(stackView.currentItem && stackView.currentItem.objectName === qsTr("Computers"))
                text: qsTr("My PCs")
                onClicked: window.openPcView()
            }
        }
    }

    // Gamepad navigation for every page; the stream page turns it off while it streams.
    Component.onCompleted: {
        SdlGamepadKeyNavigation.enable()
        if (isGuiLaunch) {
            startupWarnings.start()
        }
    }
    onActiveChanged: SdlGamepadKeyNavigation.notifyWindowFocus(visible && active)
    onVisibleChanged: SdlGamepadKeyNavigation.notifyWindowFocus(visible && active)
    StartupWarnings {
        id: startupWarnings
    }

    // To an open settings page if there is one, else a new one on top.
    function openSettings(section) {
        const existing = stackView.find(function(item) { return item.objectName === qsTr("Settings") })
        if (existing) {
            stackView.pop(existing)
        } else {
            stackView.push("qrc:/gui/SettingsView.qml", { "initialSection": section === undefined ? 0 : section })
        }
    }
    // Hangup is what gamepad navigation sends for Y and Start (Menu for X).
    Shortcut {
        sequences: [StandardKey.Preferences, "Menu", "Hangup"]
        enabled: !window.requiresLogin && window.toolBarVisible
        onActivated: window.openSettings()
    }

    function openPcView() {
        stackView.push("qrc:/gui/PcView.qml")
    }
    // The first page of a GUI launch hides the toolbar: the host grid stays reachable from its corner.
    Button {
        objectName: "computersCornerButton"
        z: 5
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 8
        visible: isGuiLaunch && serviceEnabled && !window.toolBarVisible && stackView.depth === 1
        flat: true
        text: qsTr("My PCs")
        onClicked: window.openPcView()
    }

    StackView {
        id: stackView
        anchors.fill: parent
        focus: true
        Component.onCompleted: push(initialView)

        Keys.onEscapePressed: window.goBack()
        Keys.onBackPressed: window.goBack()
    }

    function goBack() {
        if (clearOnBack) {
            clearOnBack = false
            stackView.pop(null)
        } else if (stackView.depth > 1) {
            stackView.pop()
        } else {
            quitConfirmDialog.open()
        }
    }

    // The error dialog lives here, not in a page, so it outlives the page that raised it. With a
    // non-negative exit code, closing it ends the program with that code.
    function showError(text, exitCodeOnClose) {
        console.info("Showing error:", text)
        messageDialog.title = qsTr("Error")
        messageDialog.iconText = "!"
        messageDialog.text = text
        messageDialog.exitCodeOnClose = exitCodeOnClose === undefined ? -1 : exitCodeOnClose
        messageDialog.open()
    }

    function showMessage(text, exitCodeOnClose) {
        console.info("Showing message:", text)
        messageDialog.title = ""
        messageDialog.iconText = "i"
        messageDialog.text = text
        messageDialog.exitCodeOnClose = exitCodeOnClose === undefined ? -1 : exitCodeOnClose
        messageDialog.open()
    }

    NavigableMessageDialog {
        id: messageDialog
        objectName: "messageDialog"
        property int exitCodeOnClose: -1
        onClosed: {
            if (exitCodeOnClose >= 0) {
                Qt.exit(exitCodeOnClose)
            }
        }
    }

    NavigableMessageDialog {
        id: quitConfirmDialog
        yesNo: true
        text: qsTr("Are you sure you want to quit?")
        onOpened: console.info("Asking:", text)
        onYesClicked: Qt.quit()
    }
}
