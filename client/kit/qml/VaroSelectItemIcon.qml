import QtQuick
import Varo.Kit

VaroIcon { size: 14; tone: VaroIconTone.Muted }
