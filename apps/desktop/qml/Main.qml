import QtQuick
import Nuvel.Desktop

// The root document: one launcher window holding the models and the one controller that fills them.
AppWindow {
    id: window

    controller: host.controller

    AppControllerHost { id: host }
}
