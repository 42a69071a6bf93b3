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
    readonly property alias characterPaintedRect: surface.characterPaintedRect
    readonly property alias interactionHitRect: surface.interactionHitRect
    // The offset the drag has moved the character by, held to the drag bounds.
    property vector2d persistentTranslation: Qt.vector2d(0, 0)
    // Where the scene of the stage's window lies in the window the drag is seen in: a native window that
    // moves with the character moves the drag's scene positions by as much.
    property point sceneOffset: Qt.point(0, 0)
    // The native window's pane the stage lies in, or null: while that window is native the drag follows the
    // pointer on the screen, which the window's own moves do not shift (its events' positions do).
    property var nativePane: null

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
                property vector2d startTranslation: Qt.vector2d(0, 0)
                property point startOffset: Qt.point(0, 0)
                // Where the press was on the screen, when the drag follows the pointer there.
                property point startPointer: Qt.point(0, 0)
                property bool followsPointer: false
                // The offset follows the pointer's whole way from the press, so that the move which makes
                // the drag active counts too: on a busy machine it may be the drag's only move.
                function follow() {
                    let dx = 0, dy = 0;
                    if (followsPointer) {
                        const now = stage.nativePane.pointerPosition();
                        dx = now.x - startPointer.x;
                        dy = now.y - startPointer.y;
                    } else {
                        dx = centroid.scenePosition.x + stage.sceneOffset.x
                             - (centroid.scenePressPosition.x + startOffset.x);
                        dy = centroid.scenePosition.y + stage.sceneOffset.y
                             - (centroid.scenePressPosition.y + startOffset.y);
                    }
                    const halfWidth = stage.dragBoundsWidth / 2, halfHeight = stage.dragBoundsHeight / 2;
                    stage.persistentTranslation = Qt.vector2d(
                                Math.max(-halfWidth, Math.min(halfWidth, startTranslation.x + dx)),
                                Math.max(-halfHeight, Math.min(halfHeight, startTranslation.y + dy)));
                }
                onActiveChanged: {
                    if (!active)
                        return;
                    startTranslation = stage.persistentTranslation;
                    startOffset = stage.sceneOffset;
                    followsPointer = stage.nativePane !== null && stage.nativePane.native;
                    if (followsPointer)
                        startPointer = stage.nativePane.pressPosition();
                    follow();
                }
                onCentroidChanged: {
                    if (active)
                        follow();
                }
            }
        }
    }
}
