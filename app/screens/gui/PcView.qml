import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import ComputerManager 1.0
import ComputerModel 1.0

// The host grid: every known host, found by mDNS or added by address. A paired host opens its apps;
// an unpaired one pairs (the PIN is shown here and typed on the host); an offline one can be woken.
// The other actions are in each host's menu (right click, or press and hold). The Menu key (gamepad
// X) is the window's: it opens the settings page.
Item {
    id: page
    objectName: qsTr("Computers")

    property bool polling: false

    ComputerModel {
        id: computerModel
        Component.onCompleted: initialize(ComputerManager)
        onPairingCompleted: function(error) {
            pairDialog.close()
            if (error !== undefined && error !== null) {
                window.showError(error)
            } else {
                console.info("Pairing from the host grid completed")
            }
        }
        onConnectionTestCompleted: function(result, blockedPorts) {
            if (result < 0) {
                window.showError(qsTr("The network test could not be performed because none of Vantorell's "
                                      + "connection testing servers were reachable from this PC. Check your "
                                      + "Internet connection or try again later."))
            } else if (result === 0) {
                window.showMessage(qsTr("This network does not appear to be blocking Vantorell. If you still "
                                        + "have trouble connecting, check your PC's firewall settings."))
            } else {
                window.showError(qsTr("Your PC's current network connection seems to be blocking Vantorell. "
                                      + "Streaming over the Internet may not work while connected to this "
                                      + "network.") + "\n\n"
                                 + qsTr("The following network ports were blocked:") + "\n" + blockedPorts)
            }
        }
    }

    StackView.onActivated: {
        if (!polling) {
            polling = true
            ComputerManager.startPolling()
        }
        computerGrid.forceActiveFocus()
    }
    StackView.onDeactivated: stopPolling()
    Component.onDestruction: stopPolling()

    function stopPolling() {
        if (polling) {
            polling = false
            ComputerManager.stopPollingAsync()
        }
    }

    // What activating a host does, by its state.
    function activate(index, item) {
        if (item.paired && item.online) {
            stackView.push("qrc:/gui/AppView.qml", { "computerIndex": index, "objectName": item.name })
        } else if (item.online) {
            pair(index, item.name)
        } else if (item.wakeable) {
            wakeDialog.computerIndex = index
            wakeDialog.computerName = item.name
            wakeDialog.open()
        } else {
            window.showError(qsTr("%1 is not reachable right now.").arg(item.name))
        }
    }

    function pair(index, name) {
        const pin = computerModel.generatePinString()
        pairDialog.pin = pin
        pairDialog.computerName = name
        pairDialog.open()
        computerModel.pairComputer(index, pin)
    }

    UnreachableView {
        anchors.fill: parent
        visible: computerGrid.count === 0
        busy: true
        text: qsTr("Searching for compatible hosts on your local network...")
        actionText: qsTr("Add PC manually")
        onActionTriggered: addPcDialog.open()
    }

    CenteredGridView {
        id: computerGrid
        objectName: "computerGrid"
        anchors.fill: parent
        anchors.margins: 16
        model: computerModel
        cellWidth: 260
        cellHeight: 250
        anchors.bottomMargin: 72
        focus: true
        activeFocusOnTab: true
        visible: count > 0

        Keys.onReturnPressed: if (currentItem) page.activate(currentIndex, currentItem)
        Keys.onEnterPressed: if (currentItem) page.activate(currentIndex, currentItem)

        delegate: ItemDelegate {
            id: tile
            width: 240
            height: 230
            highlighted: GridView.isCurrentItem && computerGrid.activeFocus

            readonly property string name: model.name
            readonly property bool online: model.online
            readonly property bool paired: model.paired
            readonly property bool wakeable: model.wakeable

            function openMenu() {
                hostMenu.popup(tile, tile.width / 2, tile.height / 2)
            }

            Rectangle {
                anchors.fill: parent
                anchors.margins: 4
                radius: 10
                color: tile.highlighted ? "#3a2370" : "#1d1233"
                border.width: tile.highlighted ? 3 : 1
                border.color: tile.highlighted ? Material.accent : "#3c2a5c"
            }

            Column {
                anchors.centerIn: parent
                spacing: 10
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 120
                    height: 80
                    radius: 6
                    color: model.online ? "#4c00ff" : "#3a3346"
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        anchors.top: parent.bottom
                        width: 40
                        height: 10
                        color: parent.color
                    }
                    Label {
                        anchors.centerIn: parent
                        text: model.busy ? "\u25B6" : ""
                        font.pointSize: 22
                    }
                }
                Item { width: 1; height: 8 }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 220
                    text: model.name
                    font.pointSize: 14
                    font.bold: true
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignHCenter
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    opacity: 0.8
                    text: model.statusUnknown ? qsTr("Checking...")
                        : !model.online ? qsTr("Offline")
                        : !model.serverSupported ? qsTr("Unsupported host software")
                        : !model.paired ? qsTr("Not paired")
                        : model.busy ? qsTr("In a game") : qsTr("Online")
                }
            }

            onClicked: {
                computerGrid.currentIndex = index
                page.activate(index, tile)
            }
            onPressAndHold: openMenu()
            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: tile.openMenu()
            }

            Menu {
                id: hostMenu
                onClosed: computerGrid.forceActiveFocus()
                MenuItem {
                    text: qsTr("View All Apps")
                    visible: tile.online && tile.paired
                    height: visible ? implicitHeight : 0
                    onTriggered: page.activate(index, tile)
                }
                MenuItem {
                    text: qsTr("Pair PC")
                    visible: tile.online && !tile.paired
                    height: visible ? implicitHeight : 0
                    onTriggered: page.pair(index, tile.name)
                }
                MenuItem {
                    text: qsTr("Send Wake-On-LAN request")
                    visible: !tile.online && tile.wakeable
                    height: visible ? implicitHeight : 0
                    onTriggered: computerModel.wakeComputer(index)
                }
                MenuItem {
                    text: qsTr("Test Network")
                    onTriggered: computerModel.testConnectionForComputer(index)
                }
                MenuItem {
                    text: qsTr("Rename PC")
                    onTriggered: {
                        renameDialog.computerIndex = index
                        renameDialog.originalName = tile.name
                        renameDialog.open()
                    }
                }
                MenuItem {
                    text: qsTr("Delete PC")
                    onTriggered: {
                        deleteDialog.computerIndex = index
                        deleteDialog.computerName = tile.name
                        console.info("Asking:", deleteDialog.text)
                        deleteDialog.open()
                    }
                }
                MenuItem {
                    text: qsTr("View Details")
                    onTriggered: {
                        detailsDialog.text = model.details
                        detailsDialog.open()
                    }
                }
            }
        }
    }

    Button {
        id: addPcButton
        objectName: "addPcButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        text: qsTr("Add PC manually")
        highlighted: true
        onClicked: addPcDialog.open()
    }

    AddPcDialog {
        id: addPcDialog
        onAddFailed: function(text) { window.showError(text) }
        onClosed: computerGrid.forceActiveFocus()
    }

    NavigableDialog {
        id: pairDialog
        property string pin
        property string computerName
        title: qsTr("Pairing")
        closePolicy: Popup.NoAutoClose
        // The PIN is for the person at the screen only: it is never logged.
        onOpened: console.info("Pairing dialog shown for", computerName)
        Label {
            objectName: "pairingPinLabel"
            text: qsTr("Please enter %1 on your host PC. This dialog will close when pairing is completed.")
                      .arg(pairDialog.pin)
            wrapMode: Text.Wrap
            width: Math.min(implicitWidth, 420)
            font.pointSize: 13
        }
    }

    NavigableMessageDialog {
        id: wakeDialog
        property int computerIndex: -1
        property string computerName
        yesNo: true
        text: qsTr("%1 is offline. Do you want to send it a Wake-On-LAN request?").arg(computerName)
        onYesClicked: computerModel.wakeComputer(computerIndex)
        onClosed: computerGrid.forceActiveFocus()
    }

    NavigableMessageDialog {
        id: deleteDialog
        property int computerIndex: -1
        property string computerName
        yesNo: true
        text: qsTr("Are you sure you want to remove '%1'?").arg(computerName)
        onYesClicked: computerModel.deleteComputer(computerIndex)
        onClosed: computerGrid.forceActiveFocus()
    }

    NavigableMessageDialog {
        id: detailsDialog
        title: qsTr("Computer Details")
        iconText: "i"
        onClosed: computerGrid.forceActiveFocus()
    }

    NavigableDialog {
        id: renameDialog
        property int computerIndex: -1
        property string originalName
        title: qsTr("Rename PC")
        standardButtons: Dialog.Ok | Dialog.Cancel
        initialFocusItem: renameField
        onOpened: {
            renameField.text = originalName
            renameField.selectAll()
        }
        onAccepted: {
            if (renameField.text.trim().length > 0) {
                computerModel.renameComputer(computerIndex, renameField.text)
            }
        }
        onClosed: computerGrid.forceActiveFocus()
        TextField {
            id: renameField
            width: 360
            Keys.onReturnPressed: renameDialog.accept()
            Keys.onEnterPressed: renameDialog.accept()
        }
    }
}
