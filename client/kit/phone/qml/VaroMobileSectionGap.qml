import QtQuick
import Varo.Kit.Phone

// Vertical room between a page's sections.
Item {
    property int size: VaroMobileSectionGapSize.Small
    width: 1
    height: PhoneStyle.sectionGap(size)
    implicitHeight: height
}
