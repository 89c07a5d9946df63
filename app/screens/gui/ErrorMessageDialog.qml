import QtQuick
import QtQuick.Controls

// An error with OK, and Help when there is a help page (and a browser to open it): Help opens the page
// and adds the help text below the error.
NavigableDialog {
    id: dialog

    property string errorText: ""
    property string helpText: ""
    property string helpUrl: ""
    property bool helpShown: false

    title: qsTr("Error")
    text: helpShown && helpText !== "" ? errorText + "\n\n" + helpText : errorText
    standardButtons: helpUrl !== "" ? (Dialog.Help | Dialog.Ok) : Dialog.Ok

    onHelpRequested: {
        helpShown = true
        Qt.openUrlExternally(helpUrl)
    }
    onAboutToShow: helpShown = false
}
