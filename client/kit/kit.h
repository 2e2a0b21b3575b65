// Makes the kit usable by a QML engine: registers Varo.Kit's types, installs the kit's fonts and
// image providers and adds the import path of the kit's resources.
#pragma once

class QQmlEngine;

namespace client::kit {

void register_kit(QQmlEngine& engine);

} // namespace client::kit
