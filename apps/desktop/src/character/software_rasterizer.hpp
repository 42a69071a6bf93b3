// The rasteriser threads of a software OpenGL renderer: the count the desktop program gives Mesa's llvmpipe
// where the user has given none, set before the driver reads it and taken out of the environment after; and
// the windows' buffers on such a renderer: colour only, no depth or stencil buffer.
//
// Threading: the GUI thread, at start-up.
#pragma once

#include <QByteArrayList>

namespace nuvel::desktop::character {

// Mesa's llvmpipe rasterises on as many threads as the machine has cores, which for frames of the
// character's size costs more processor time than it saves: on a 15-core machine a 744 × 768 character cost
// 30 ms a frame idle and 22 ms speaking with the default, 21 and 15 ms with one thread, which however fell
// behind while speaking (38 frames a second), and 22 and 16 ms with two (45 frames a second). In the desktop
// program one thread still costs less at rest (the home page about 64 % of a core against 74 to 85 % with
// two, at the same 22 frames a second), but it falls behind wherever the frames come fastest or are
// largest: speaking in the overlay 39 to 42 frames a second against 52 to 53 with two, and "high" on the
// home page 20 against 27. The driver reads the count once for the display, and every context of the
// process draws through that one set of threads, so the count cannot follow what is being drawn.
inline constexpr int kSoftwareRasterizerThreads = 2;
inline constexpr char kSoftwareRasterizerThreadsVariable[] = "LP_NUM_THREADS";
// Sets llvmpipe's thread count where the user has not set it; only llvmpipe reads it, once, when the first
// OpenGL context of the process is made, so this runs before that. Returns whether it set it.
bool limitSoftwareRasterizerThreads();
// Once the application object has made Qt's shared context (and so the driver has read the variable):
// takes the variable set by limitSoftwareRasterizerThreads out of the environment again, so that the
// programs started later (the runtime, and what its tools open) run as the user's environment says, and
// logs the thread count when that context's renderer is a software one. Returns whether it is.
bool settleSoftwareRasterizerThreads(bool setByUs);

// llvmpipe draws a window on its cheap path (whole blocks of a texture copied or blended straight into the
// colour buffer) only while the window's drawable has no depth or stencil buffer at all, and Qt 6.4's basic
// render loop draws every window with one context, whose buffers every window's drawable then gets: the
// character's window, which asks for none, included. The launcher needs neither: Qt Quick draws 2D content
// in the painter's order without a depth buffer just as well, and needs a stencil buffer only for a clip
// inside a rotated item, which the launcher does not have. So on a software renderer the windows are made
// without either, and Qt Quick's renderer is told to draw without them (it reads the two variables once,
// when the first window is made and first drawn).
inline constexpr const char* kWindowBufferVariables[] = {"QSG_NO_DEPTH_BUFFER", "QSG_NO_STENCIL_BUFFER"};
// Before the first window: for each of the two buffers whose variable the user has not set, the variable
// set and the default surface format without that buffer. Returns the names of the variables it set.
QByteArrayList leaveOutWindowDepthAndStencil();
// Once the first window has drawn its first frame (the last time Qt reads them): takes the variables
// set by leaveOutWindowDepthAndStencil out of the environment again, so that the programs started later do
// not inherit them.
void settleWindowBufferVariables(const QByteArrayList& setByUs);

}  // namespace nuvel::desktop::character
