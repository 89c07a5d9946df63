import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Dashboard page 1, "Minha máquina": the power button, the phase, the machine actions, what the next
// stream will use and the session settings.
Flickable {
    id: machinePage
    required property var home
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: machinePage.width - 48
        spacing: 16

        RowLayout {
            spacing: 28
            // The power button: green ring when ready, the queue place while queued, a progress ring
            // while the machine is prepared or ended.
            Item {
                Layout.preferredWidth: 150
                Layout.preferredHeight: 150
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: powerArea.pressed ? "#2a1850" : "#1d1138"
                    border.width: 6
                    border.color: home.ready ? "#3ddc84" : home.queued ? "#ffcf5c" : "#4c00ff"
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 146
                    height: 146
                    running: home.preparing || home.ending || home.connecting
                    visible: running
                }
                Label {
                    anchors.centerIn: parent
                    objectName: "powerLabel"
                    text: home.queued ? "#" + home.queuePosition : home.ready ? "▶" : "◉"
                    font.pointSize: home.queued ? 30 : 40
                    font.bold: true
                }
                MouseArea {
                    id: powerArea
                    objectName: "powerButton"
                    anchors.fill: parent
                    onClicked: home.powerAction()
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Label {
                    objectName: "phaseTitle"
                    text: home.connecting ? qsTr("Conectando ao seu PC")
                        : home.ready ? qsTr("Seu PC está pronto")
                        : home.queued ? qsTr("Na fila: posição %1").arg(home.queuePosition)
                        : home.preparing ? qsTr("Preparando seu PC")
                        : home.ending ? qsTr("Encerrando a sessão")
                        : home.maintenance ? qsTr("Máquina em manutenção")
                        : qsTr("Seu PC está desligado")
                    font.pointSize: 20
                    font.bold: true
                }
                Label {
                    text: home.ready ? (home.firstAccessDue ? qsTr("Conclua a preparação do acesso antes de entrar.")
                                                            : qsTr("Clique em Entrar no PC para começar a jogar."))
                        : home.queued ? qsTr("Mantenha o app aberto enquanto espera.")
                        : home.preparing ? qsTr("Aguarde alguns minutos.")
                        : home.ending ? qsTr("Aguarde a confirmação.")
                        : home.maintenance ? qsTr("A vaga está bloqueada até a limpeza ser confirmada.")
                        : home.access.planActive ? qsTr("Ligue a máquina para entrar na fila.")
                        : qsTr("Você ainda não tem um plano ativo.")
                    opacity: 0.8
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }

        Flow {
            Layout.fillWidth: true
            spacing: 10
            Button {
                objectName: "enterButton"
                visible: home.ready
                text: home.firstAccessDue ? qsTr("Preparar acesso") : qsTr("Entrar no PC")
                highlighted: true
                enabled: !home.connecting
                onClicked: home.powerAction()
            }
            Button {
                objectName: "startButton"
                visible: home.machinePhase === "idle"
                text: home.access.planActive ? qsTr("Ligar máquina") : qsTr("Ver planos")
                highlighted: true
                enabled: !home.busy
                onClicked: home.powerAction()
            }
            Button {
                text: qsTr("Reiniciar")
                enabled: false
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Reinício pelo app ainda não está disponível.")
            }
            Button {
                objectName: "leaveButton"
                visible: home.queued
                text: qsTr("Sair da fila")
                onClicked: home.leaveQueue()
            }
            Button {
                objectName: "stopButton"
                visible: home.ready || home.preparing && home.machinePhase !== "idle"
                text: qsTr("Encerrar")
                Material.background: "#5a1a2a"
                onClicked: stopDialog.open()
            }
        }

        Label {
            text: qsTr("VOCÊ VAI ENTRAR COM")
            font.bold: true
            opacity: 0.7
            Layout.topMargin: 12
        }
        OrvoSessionSettings {
            Layout.fillWidth: true
        }
    }

    NavigableDialog {
        id: stopDialog
        title: qsTr("Encerrar a sessão?")
        text: qsTr("O acesso será revogado e os dados desta máquina serão apagados. O preset original será preservado.")
        standardButtons: Dialog.Yes | Dialog.No
        onAccepted: home.stopMachine()
    }
}
