import QtQuick
import Varo.Kit

VaroLabeledIndicator { tone: VaroIndicatorTone.Positive; label: "Connected"; semanticLabel: "Connected" }
