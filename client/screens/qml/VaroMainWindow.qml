import QtQuick
import QtQuick.Window
import Varo.Kit
import Varo.Screens

// The main window; its size, place and close button belong to the desktop window service.
Window {
    title: "Varo"
    color: Theme.tokens.background
    Loader {
        anchors.fill: parent
        sourceComponent: App.phone ? phoneApp : desktopApp
    }
    Component { id: desktopApp; VaroApp {} }
    Component { id: phoneApp; PhoneApp {} }
}
