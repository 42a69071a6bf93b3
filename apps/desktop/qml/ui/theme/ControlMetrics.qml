import QtQuick

// The controls' own sizes: fields, sliders, switches, scroll bars, pills, the dialog's icon and the toast.
QtObject {
    readonly property real iconStrokeFine: 1.8
    readonly property int fieldWidth: 220
    readonly property int dialogIconSize: 36
    readonly property int scrollBarThickness: 10
    readonly property int scrollBarPadding: 2
    readonly property int scrollHandleThickness: 6
    readonly property int scrollHandleMinLength: 48
    readonly property int sliderWidth: 200
    readonly property int sliderTrackHeight: 6
    readonly property int sliderTrackRadius: 3
    readonly property int sliderHandleSize: 22
    readonly property int sliderHandleRadius: 11
    readonly property int switchWidth: 46
    readonly property int switchHeight: 26
    readonly property int switchKnobSize: 20
    readonly property int pillHeight: 28
    readonly property int pillRadius: 14
    readonly property int toastMaxWidth: 520
    readonly property int toastTextMaxWidth: 400
    readonly property int toastCloseDiameter: 26
    // How far the toast slides in from.
    readonly property int toastSlide: 12
}
