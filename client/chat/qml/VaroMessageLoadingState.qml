import QtQuick
import Varo.Kit

// A transcript that is still loading.
Item {
    objectName: "messageLoadingState"
    Item {
        width: 22; height: 22
        anchors.centerIn: parent
        VaroActivityIndicator { size: 24; strokeWidth: 2; anchors.centerIn: parent }
    }
}
