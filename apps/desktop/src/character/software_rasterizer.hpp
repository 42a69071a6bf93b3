// The rasteriser threads of a software OpenGL renderer: the count the desktop program gives Mesa's llvmpipe
// where the user has given none, set before the driver reads it and taken out of the environment after.
//
// Threading: the GUI thread, at start-up.
#pragma once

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
// logs the thread count when that context's renderer is a software one.
void settleSoftwareRasterizerThreads(bool setByUs);

}  // namespace nuvel::desktop::character
