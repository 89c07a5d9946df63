import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import ComputerManager 1.0
import AppModel 1.0

// The app grid of one paired host, with box art. Activating an app streams it (resuming it when it
// already runs; quitting another running app first, after asking). The menu of each app quits the
// running one and sets the direct-launch and hidden flags.
Item {
    id: page
    property int computerIndex: -1
    property bool computerLost: false
    property bool polling: false

    AppModel {
        id: appModel
        onComputerLost: page.computerLost = true
    }

    Component.onCompleted: appModel.initialize(ComputerManager, computerIndex, false)

    StackView.onActivated: {
        if (!polling) {
            polling = true
            ComputerManager.startPolling()
        }
        appGrid.forceActiveFocus()
    }
    StackView.onDeactivated: stopPolling()
    Component.onDestruction: stopPolling()

    function stopPolling() {
        if (polling) {
            polling = false
            ComputerManager.stopPollingAsync()
        }
    }

    function launch(index, name, running) {
        const runningId = appModel.getRunningAppId()
        if (runningId !== 0 && !running) {
            quitDialog.nextAppIndex = index
            quitDialog.nextAppName = name
            quitDialog.runningName = appModel.getRunningAppName()
            console.info("Asking:", quitDialog.text)
            quitDialog.open()
            return
        }
        const session = appModel.createSessionForApp(index)
        if (session === null) {
            return
        }
        console.info("Launching", name, "from the app grid")
        stackView.push("qrc:/gui/StreamSegue.qml", {
            "appName": name,
            "session": session,
            "resuming": running,
            "quitAfter": false
        })
    }

    function quitRunning() {
        stackView.push("qrc:/gui/QuitSegue.qml", {
            "appName": appModel.getRunningAppName(),
            "quitRunningAppFn": function() { appModel.quitRunningApp() },
            "errorExitCode": -1
        })
    }

    UnreachableView {
        id: lostView
        anchors.fill: parent
        visible: page.computerLost
        text: qsTr("This PC is offline or no longer paired.")
        actionText: qsTr("Back to PCs")
        onActionTriggered: stackView.pop()
        onVisibleChanged: if (visible) takeFocus()
    }

    UnreachableView {
        anchors.fill: parent
        visible: !page.computerLost && appGrid.count === 0
        text: qsTr("This PC offers no apps to stream.")
    }

    CenteredGridView {
        id: appGrid
        objectName: "appGrid"
        anchors.fill: parent
        anchors.margins: 16
        model: appModel
        visible: !page.computerLost && count > 0
        cellWidth: 230
        cellHeight: 330
        focus: true
        activeFocusOnTab: true

        Keys.onReturnPressed: if (currentItem) page.launch(currentIndex, currentItem.name, currentItem.running)
        Keys.onEnterPressed: if (currentItem) page.launch(currentIndex, currentItem.name, currentItem.running)

        delegate: ItemDelegate {
            id: tile
            width: 210
            height: 310
            highlighted: GridView.isCurrentItem && appGrid.activeFocus
            readonly property string name: model.name
            readonly property bool running: model.running

            function openMenu() {
                appMenu.popup(tile, tile.width / 2, tile.height / 2)
            }

            Rectangle {
                anchors.fill: parent
                anchors.margins: 2
                radius: 8
                color: "transparent"
                border.width: tile.highlighted ? 4 : 0
                border.color: Material.accent
            }

            Image {
                id: boxArt
                anchors.top: parent.top
                anchors.topMargin: 8
                anchors.horizontalCenter: parent.horizontalCenter
                width: 180
                height: 240
                source: model.boxart
                asynchronous: true
                cache: false
                fillMode: Image.PreserveAspectCrop
            }
            Label {
                anchors.top: boxArt.bottom
                anchors.topMargin: 8
                anchors.horizontalCenter: parent.horizontalCenter
                width: 190
                text: model.name
                font.pointSize: 13
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
            }
            Rectangle {
                visible: model.running
                anchors.centerIn: boxArt
                width: 84
                height: 84
                radius: 42
                color: "#c0000000"
                Label {
                    anchors.centerIn: parent
                    text: "\u25B6"
                    font.pointSize: 30
                    color: Material.accent
                }
            }

            onClicked: {
                appGrid.currentIndex = index
                page.launch(index, tile.name, tile.running)
            }
            onPressAndHold: openMenu()
            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: tile.openMenu()
            }

            Menu {
                id: appMenu
                onClosed: appGrid.forceActiveFocus()
                MenuItem {
                    text: tile.running ? qsTr("Resume Game") : qsTr("Launch Game")
                    onTriggered: page.launch(index, tile.name, tile.running)
                }
                MenuItem {
                    text: qsTr("Quit Game")
                    visible: tile.running
                    height: visible ? implicitHeight : 0
                    onTriggered: page.quitRunning()
                }
                MenuItem {
                    text: qsTr("Direct Launch")
                    checkable: true
                    checked: model.directLaunch
                    onTriggered: appModel.setAppDirectLaunch(index, checked)
                }
                MenuItem {
                    text: qsTr("Hide Game")
                    checkable: true
                    checked: model.hidden
                    onTriggered: appModel.setAppHidden(index, checked)
                }
            }
        }
    }

    NavigableMessageDialog {
        id: quitDialog
        property int nextAppIndex: -1
        property string nextAppName
        property string runningName
        yesNo: true
        text: qsTr("Are you sure you want to quit %1? Any unsaved progress will be lost.").arg(runningName)
        onYesClicked: {
            const session = appModel.createSessionForApp(nextAppIndex)
            stackView.push("qrc:/gui/QuitSegue.qml", {
                "appName": runningName,
                "quitRunningAppFn": function() { appModel.quitRunningApp() },
                "nextSession": session,
                "nextAppName": nextAppName,
                "errorExitCode": -1
            })
        }
        onClosed: appGrid.forceActiveFocus()
    }
}
