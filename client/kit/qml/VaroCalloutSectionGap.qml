import QtQuick
import Varo.Kit

// The vertical space between a callout's sections.
Item { width: 1; height: Theme.calloutSectionGap; implicitHeight: height }
