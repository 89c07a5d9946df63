import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Dashboard page 2, "Acesso": the first-access tutorial into the machine's private network, or the
// session's invite card.
Flickable {
    id: accessPage
    required property var home
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    readonly property bool showTutorial: home.firstAccessDue || home.tutorialShown

    // Never shown; the clipboard is reached through it.
    TextEdit { id: clipboard; visible: false }

    Timer {
        id: copiedTimer
        interval: 2200
        onTriggered: home.copied = false
    }

    function copyInvite() {
        clipboard.text = home.inviteUrl
        clipboard.selectAll()
        clipboard.copy()
        clipboard.text = ""
        home.copied = true
        copiedTimer.restart()
    }

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: Math.min(720, accessPage.width - 48)
        spacing: 14

        // ---- the tutorial ----
        ColumnLayout {
            visible: accessPage.showTutorial
            spacing: 10
            Layout.fillWidth: true

            Label {
                objectName: "tutorialStep"
                text: qsTr("PASSO %1 DE 4").arg(home.tutorialStep)
                font.bold: true
                color: "#b9a6ff"
            }
            Label {
                text: [qsTr("Crie uma conta no Tailscale"), qsTr("Instale o Tailscale para Windows e entre"),
                       qsTr("Aceite o convite desta sessão"), qsTr("Teste a conexão")][home.tutorialStep - 1]
                font.pointSize: 16
                font.bold: true
            }
            RowLayout {
                spacing: 10
                Button {
                    visible: home.tutorialStep === 1
                    text: qsTr("Criar conta no Tailscale")
                    onClicked: orvoProfile.openInvite("https://login.tailscale.com/start")
                }
                Button {
                    visible: home.tutorialStep === 2
                    text: qsTr("Baixar o Tailscale")
                    onClicked: orvoProfile.openInvite("https://tailscale.com/download/windows")
                }
                Button {
                    visible: home.tutorialStep === 3
                    text: home.ready ? qsTr("Abrir convite") : qsTr("Ligar máquina")
                    enabled: !home.ready || home.inviteUrl !== ""
                    onClicked: home.ready ? orvoProfile.openInvite(home.inviteUrl) : home.powerAction()
                }
                Button {
                    visible: home.tutorialStep === 4
                    text: home.probing ? qsTr("Testando...") : qsTr("Testar conexão")
                    enabled: !home.probing
                    onClicked: home.testConnection()
                }
                Label {
                    visible: home.tutorialStep === 4 && home.probeFailed
                    text: qsTr("Sem resposta da máquina.")
                    color: "#ff8a9a"
                }
                Label {
                    visible: home.tutorialStep === 4 && home.setupStep >= 3
                    text: qsTr("Tudo pronto.")
                    color: "#9be7b4"
                }
            }
            RowLayout {
                spacing: 10
                Button {
                    text: qsTr("Voltar")
                    flat: true
                    enabled: home.tutorialStep > 1
                    onClicked: home.tutorialStep--
                }
                Button {
                    text: qsTr("Próximo")
                    enabled: home.tutorialStep < 4
                    onClicked: home.tutorialStep++
                }
            }
        }

        // ---- the invite card ----
        Pane {
            visible: home.inviteUrl !== ""
            Layout.fillWidth: true
            Material.elevation: 3
            Material.background: "#1a1030"
            ColumnLayout {
                anchors.fill: parent
                spacing: 8
                Label { text: qsTr("Convite desta sessão"); font.bold: true; font.pointSize: 13 }
                Label {
                    objectName: "inviteMask"
                    text: home.maskedInvite(home.inviteUrl)
                    font.family: "monospace"
                }
                RowLayout {
                    spacing: 10
                    Button {
                        text: qsTr("Abrir convite")
                        highlighted: true
                        onClicked: orvoProfile.openInvite(home.inviteUrl)
                    }
                    Button {
                        text: home.copied ? qsTr("Copiado") : qsTr("Copiar link")
                        onClicked: accessPage.copyInvite()
                    }
                    Button {
                        objectName: "renewButton"
                        text: qsTr("Gerar novo link")
                        enabled: home.ready && !home.renewing
                        onClicked: home.renewInvite()
                    }
                }
                Label {
                    visible: home.renewMessage !== ""
                    text: home.renewMessage
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }

        Label {
            visible: !accessPage.showTutorial && home.inviteUrl === ""
            text: home.ready ? qsTr("Sua máquina não precisa de convite.") : qsTr("O convite aparece quando sua máquina estiver pronta.")
            opacity: 0.8
        }
        Button {
            visible: !accessPage.showTutorial
            text: qsTr("Ver o passo a passo")
            flat: true
            onClicked: { home.tutorialShown = true; home.tutorialStep = 1 }
        }
    }
}
