// The rasteriser threads of a software OpenGL renderer: the count the desktop program gives Mesa's llvmpipe
// where the user has given none, set before the driver reads it and taken out of the environment after.
//
// Threading: the GUI thread, at start-up.
#pragma once

namespace nuvel::desktop::character {

// Mesa's llvmpipe rasterises on as many threads as the machine has cores, which for frames of the
// character's size costs more processor time than it saves: on a 15-core machine a 744 × 768 character cost
// 30 ms a frame idle and 22 ms speaking with the default, 21 and 15 ms with one thread, which however fell
// behind while speaking (38 frames a second), and 22 and 16 ms with two (45 frames a second).
inline constexpr int kSoftwareRasterizerThreads = 2;
inline constexpr char kSoftwareRasterizerThreadsVariable[] = "LP_NUM_THREADS";
// Sets llvmpipe's thread count where the user has not set it; only llvmpipe reads it, once, when the first
// OpenGL context of the process is made, so this runs before that. Returns whether it set it.
bool limitSoftwareRasterizerThreads();
// Once the application object has made Qt's shared context (and so the driver has read the variable):
// takes the variable set by limitSoftwareRasterizerThreads out of the environment again, so that the
// programs started later (the runtime, and what its tools open) run as the user's environment says, and
// logs the thread count when that context's renderer is a software one.
void settleSoftwareRasterizerThreads(bool setByUs);

}  // namespace nuvel::desktop::character
