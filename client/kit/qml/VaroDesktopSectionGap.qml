import QtQuick
import Varo.Kit

Item { property int size: VaroDesktopSectionGapSize.Small; width: 1; height: Theme.sectionGap(size); implicitHeight: height }
