import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Dashboard page 0, "Início": featured games, the connection test and the plan.
Flickable {
    id: homePage
    required property var home
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    readonly property var featured: [
        { "name": "Lunar Rally", "color": "#3b1d7a" },
        { "name": "Cave Diver", "color": "#1d4f7a" },
        { "name": "Neon Harbor", "color": "#7a1d5c" },
        { "name": "Frost Line", "color": "#1d7a63" }
    ]

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: homePage.width - 48
        spacing: 18

        Label { text: qsTr("Em destaque"); font.pointSize: 15; font.bold: true }
        Row {
            spacing: 14
            Repeater {
                model: homePage.featured
                delegate: Rectangle {
                    width: 180
                    height: 230
                    radius: 10
                    color: modelData.color
                    Label {
                        anchors.bottom: parent.bottom
                        anchors.left: parent.left
                        anchors.margins: 12
                        text: modelData.name
                        font.bold: true
                        font.pointSize: 13
                    }
                }
            }
        }

        RowLayout {
            spacing: 18
            Layout.fillWidth: true

            // The route to the machine is measured only while it is ready with a host.
            OrvoConnectionTestCard {
                objectName: "connectionTestCard"
                Layout.preferredWidth: 360
                assignedHost: home.ready ? home.machineHost : ""
            }

            Pane {
                Layout.preferredWidth: 360
                Material.elevation: 3
                Material.background: "#1a1030"
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 6
                    Label { text: qsTr("Seu plano"); font.bold: true; font.pointSize: 13 }
                    Label {
                        text: !home.access.planKnown ? "—" : (home.access.planActive ? qsTr("Plano ativo") : qsTr("Sem plano ativo"))
                        color: home.access.planActive ? "#9be7b4" : "#f5efff"
                    }
                    Label {
                        visible: home.access.planActive && home.access.planExpiresAt > 0
                        text: qsTr("Expira em %1").arg(Qt.formatDateTime(new Date(home.access.planExpiresAt * 1000), qsTr("dd/MM 'às' HH:mm")))
                        opacity: 0.8
                    }
                    Button {
                        text: home.access.planActive ? qsTr("Minha máquina") : qsTr("Ver planos")
                        onClicked: home.access.planActive ? home.page = 1 : orvoProfile.openServicePage("/#planos")
                    }
                }
            }
        }
    }
}
