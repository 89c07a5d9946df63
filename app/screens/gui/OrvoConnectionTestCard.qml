import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import ConnectionTest 1.0
import StreamingPreferences 1.0

// The dashboard's connection test: "Testar internet" measures the line (and the VPN route to the
// assigned machine when there is one), grades it and suggests stream settings that "Aplicar sugestão"
// writes into the streaming preferences.
Pane {
    id: card

    // The assigned machine's address; empty while the machine is not ready with a host.
    property string assignedHost: ""
    property string appliedText: ""

    Material.elevation: 2
    Material.background: "#1a1030"
    padding: 16

    ConnectionTest {
        id: test
    }

    // Saved a moment after the last change, as the dashboard's own switches are.
    Timer {
        id: saveTimer
        interval: 350
        onTriggered: StreamingPreferences.save()
    }

    function routeText() {
        switch (test.routeState) {
        case 1: return qsTr("Rota direta · %1 ms").arg(test.routeMs)
        case 2: return qsTr("Via relay · %1 ms").arg(test.routeMs)
        case 3: return qsTr("Tailscale não encontrado")
        case 4: return qsTr("Sem resposta pelo Tailscale")
        default: return ""
        }
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Label {
                text: qsTr("Teste de conexão")
                font.pointSize: 13
                font.bold: true
                Layout.fillWidth: true
            }
            Button {
                objectName: "connectionTestButton"
                text: test.running ? qsTr("Testando...") : qsTr("Testar internet")
                enabled: !test.running
                highlighted: true
                onClicked: {
                    card.appliedText = ""
                    test.start(card.assignedHost)
                }
            }
        }

        Label {
            visible: test.failure !== ""
            text: qsTr("Não foi possível testar: %1").arg(test.failure)
            color: "#ff8a9a"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        GridLayout {
            visible: test.done
            columns: 2
            columnSpacing: 16
            Label { text: qsTr("Qualidade") }
            Label { objectName: "grade"; text: test.grade; font.bold: true }
            Label { text: qsTr("Download") }
            Label { text: qsTr("%1 Mbps").arg(test.downloadMbps.toFixed(1)) }
            Label { text: qsTr("Upload") }
            Label { text: test.uploadMbps < 0 ? qsTr("desconhecido") : qsTr("%1 Mbps").arg(test.uploadMbps.toFixed(1)) }
            Label { text: qsTr("Latência") }
            Label { text: qsTr("%1 ms").arg(Math.round(test.latencyMs)) }
            Label { text: qsTr("Variação") }
            Label { text: qsTr("%1 ms").arg(Math.round(test.jitterMs)) }
            Label { visible: test.routeState !== 0; text: qsTr("Rota até a máquina") }
            Label { visible: test.routeState !== 0; text: card.routeText() }
        }

        Label {
            visible: test.done
            text: qsTr("Sugestão: %1 · %2 FPS · %3 Mbps").arg(test.suggestionLabel).arg(test.suggestedFps)
                      .arg((test.suggestedBitrateKbps / 1000).toFixed(1))
            font.bold: true
        }
        Repeater {
            model: test.done ? test.notes : []
            Label {
                text: "• " + modelData
                color: "#ffcf6a"
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        RowLayout {
            visible: test.done
            Button {
                objectName: "applySuggestionButton"
                text: qsTr("Aplicar sugestão")
                onClicked: {
                    test.applySuggestion()
                    saveTimer.restart()
                    card.appliedText = qsTr("Ajuste aplicado: %1.").arg(test.suggestionLabel + " · "
                        + test.suggestedFps + " FPS · " + (test.suggestedBitrateKbps / 1000).toFixed(1) + " Mbps")
                }
            }
            Label {
                objectName: "appliedText"
                text: card.appliedText
                color: "#7be0a0"
            }
        }
    }
}
