import QtQuick
import Nuvel.Desktop

// The home character: one surface and, in launcher mode only, a left-button drag over the character whose
// accumulated offset the host adds to the stage's position.
Item {
    id: stage

    property var characterState: ({})
    property var characterAssets: []
    property string characterId: "tamsel"
    property string characterName: "Nuvel"
    property alias parameterOverrides: surface.parameterOverrides
    property alias mouthOpen: surface.mouthOpen
    property alias mouthForm: surface.mouthForm
    property alias viewScale: surface.viewScale
    property alias characterItemComponent: surface.characterItemComponent
    property bool overlayMode: false
    property real dragBoundsWidth: width
    property real dragBoundsHeight: height
    readonly property alias surface: surface
    readonly property alias displayScale: surface.displayScale
    readonly property alias renderExtent: surface.renderExtent
    readonly property alias frontItem: surface.frontItem
    readonly property alias renderedFrameGeneration: surface.renderedFrameGeneration
    readonly property alias characterHitRect: surface.characterHitRect
    readonly property alias interactionHitRect: surface.interactionHitRect
    property alias persistentTranslation: characterDrag.persistentTranslation

    CharacterSurface {
        id: surface
        anchors.fill: parent
        characterState: stage.characterState
        characterAssets: stage.characterAssets
        characterId: stage.characterId
        characterName: stage.characterName

        Item {
            objectName: "launcherCharacterDragArea"
            x: surface.interactionHitRect.x
            y: surface.interactionHitRect.y
            width: surface.interactionHitRect.width
            height: surface.interactionHitRect.height
            z: 1

            DragHandler {
                id: characterDrag
                objectName: "launcherCharacterDragHandler"
                enabled: !stage.overlayMode
                target: null
                acceptedButtons: Qt.LeftButton
                xAxis.minimum: -stage.dragBoundsWidth / 2
                xAxis.maximum: stage.dragBoundsWidth / 2
                yAxis.minimum: -stage.dragBoundsHeight / 2
                yAxis.maximum: stage.dragBoundsHeight / 2
                // Without a target the axis limits bound nothing, so the offset is held to them here.
                onTranslationChanged: {
                    const t = persistentTranslation;
                    const cx = Math.max(xAxis.minimum, Math.min(xAxis.maximum, t.x));
                    const cy = Math.max(yAxis.minimum, Math.min(yAxis.maximum, t.y));
                    if (cx !== t.x || cy !== t.y)
                        persistentTranslation = Qt.vector2d(cx, cy);
                }
            }
        }
    }
}
