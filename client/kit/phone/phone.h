// Makes the phone controls usable by a QML engine (QML module Varo.Kit.Phone, over Varo.Kit).
#pragma once

class QQmlEngine;

namespace client::kit::phone {

void register_phone_kit(QQmlEngine& engine);

} // namespace client::kit::phone
