import QtQuick
import Varo.Kit.Phone

// A transcript that is still loading, on the phone.
Item {
    objectName: "messageLoadingState"
    Item {
        width: 22; height: 22
        anchors.centerIn: parent
        VaroMobileActivityIndicator { objectName: "messageLoadingIndicator"; anchors.fill: parent; strokeWidth: 2 }
    }
}
