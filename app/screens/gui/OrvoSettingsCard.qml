import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A titled card of the settings page; its children stack in a column below the title.
Pane {
    id: card

    property string title: ""
    default property alias content: column.data

    Material.elevation: 2
    Material.background: "#1a1030"
    padding: 16

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 10

        Label {
            objectName: "cardTitle"
            text: card.title
            visible: text !== ""
            font.pointSize: 13
            font.bold: true
            color: "#f5efff"
            Layout.fillWidth: true
        }
    }
}
