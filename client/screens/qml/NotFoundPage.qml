import QtQuick
import Varo.Kit
import Varo.Screens

// A location no route knows.
VaroPage {
    id: page
    property string location: ""
    objectName: "notFoundPage"
    Column {
        anchors.centerIn: parent
        spacing: 12
        VaroText { anchors.horizontalCenter: parent.horizontalCenter; variant: VaroTextVariant.TitleMedium; text: "Page not found" }
        VaroText { anchors.horizontalCenter: parent.horizontalCenter; tone: VaroTextTone.Muted; text: page.location }
        VaroButton { anchors.horizontalCenter: parent.horizontalCenter; text: "Go to sessions"; outlined: true; handler: () => App.router.go("/sessions") }
    }
}
