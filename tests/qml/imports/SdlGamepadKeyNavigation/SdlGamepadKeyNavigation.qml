pragma Singleton
import QtQml

// Stands in for the program's gamepad navigation: components are tested for the mode they ask for.
QtObject {
    property bool uiNavMode: false
    function setUiNavMode(settingsMode) { uiNavMode = settingsMode }
    function getUiNavMode() { return uiNavMode }
    function getConnectedGamepads() { return 0 }
}
