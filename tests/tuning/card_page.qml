import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "../../app/screens/gui"

ApplicationWindow {
    visible: true
    width: 720
    height: 560
    title: "connection card page"
    Material.theme: Material.Dark
    Material.accent: "#8950ff"
    Material.background: "#0d0815"

    OrvoConnectionTestCard {
        anchors.fill: parent
        anchors.margins: 16
        assignedHost: pageHost
    }
}
