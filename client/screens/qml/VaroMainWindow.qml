import QtQuick
import QtQuick.Window
import Varo.Kit
import Varo.Screens

// The main window; its size, place and close button belong to the desktop window service.
Window {
    title: "Varo"
    color: Theme.tokens.background
    // By file rather than as inline components: a component written here would have the engine
    // compile both layouts' whole trees of screens before the first frame, where a window only
    // ever shows the one it started with.
    Loader {
        anchors.fill: parent
        source: App.phone ? "PhoneApp.qml" : "VaroApp.qml"
    }
}
