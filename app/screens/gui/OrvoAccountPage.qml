import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Dashboard page 3, "Minha conta": the plan with its time left, Discord, sign-out and support.
Flickable {
    id: accountPage
    required property var home
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    property real now: Date.now() / 1000

    Timer {
        interval: 1000
        repeat: true
        running: accountPage.visible
        onTriggered: accountPage.now = Date.now() / 1000
    }

    function pad(n) { return n < 10 ? "0" + n : "" + n }

    // Days and hours; hours and minutes; or minutes and seconds, by how much is left.
    function timeLeft() {
        const access = home.access
        if (!(access.planExpiresAt > 0)) {
            return access.planActive ? qsTr("Ativo") : "—"
        }
        const left = Math.max(0, Math.floor(access.planExpiresAt - now))
        const days = Math.floor(left / 86400)
        const hours = Math.floor(left / 3600)
        const minutes = Math.floor(left / 60)
        if (days >= 1) {
            return days + "d " + (hours - days * 24) + "h"
        }
        if (hours >= 1) {
            return hours + "h " + pad(minutes - hours * 60) + "min"
        }
        return minutes + "min " + pad(left - minutes * 60) + "s"
    }

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: Math.min(640, accountPage.width - 48)
        spacing: 12

        Label { text: home.access.email; font.pointSize: 15; font.bold: true }
        Label {
            text: !home.access.planKnown ? "" : (home.access.planActive ? qsTr("Plano ativo") : qsTr("Sem plano ativo"))
            color: home.access.planActive ? "#9be7b4" : "#f5efff"
        }
        Label {
            objectName: "planTimeLeft"
            text: qsTr("Tempo restante: %1").arg(accountPage.timeLeft())
        }
        Label {
            visible: home.access.planExpiresAt > 0
            text: qsTr("Expira em %1").arg(Qt.formatDateTime(new Date(home.access.planExpiresAt * 1000), qsTr("dd/MM 'às' HH:mm")))
            opacity: 0.8
        }
        Flow {
            Layout.fillWidth: true
            spacing: 10
            Button {
                text: home.access.planActive ? qsTr("Renovar plano") : qsTr("Ver planos")
                highlighted: true
                onClicked: orvoProfile.openServicePage("/dashboard.html")
            }
            Button {
                text: qsTr("Vincular Discord")
                onClicked: home.access.startDiscord("link")
            }
            Button {
                objectName: "logoutButton"
                text: qsTr("Sair da conta")
                onClicked: home.access.askLogout()
            }
            Button {
                text: qsTr("Suporte")
                flat: true
                onClicked: orvoProfile.openServicePage("/")
            }
        }
    }
}
