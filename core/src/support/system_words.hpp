// The words both programs' messages use for the system they run on: the product speaks of Windows, and a
// build for another system names that one, so that no tool result, status or error tells the user (or the
// assistant, who repeats it) about a system they do not have. The release words of an update are the update
// code's own (app_update/release_platform.hpp). String literals, so that messages are still built whole at
// compile time ("Captured a fresh image of the selected " NUVEL_SYSTEM_NAME " display.").
//
// In the headers' descriptions of error texts, "<system>" stands for NUVEL_SYSTEM_NAME.
//
// Threading: constants; any thread.
#pragma once

#if defined(_WIN32)
#define NUVEL_SYSTEM_NAME "Windows"
// What opens files, folders and applications for the user.
#define NUVEL_SYSTEM_OPENER "Windows Explorer"
#else
#define NUVEL_SYSTEM_NAME "Linux"
#define NUVEL_SYSTEM_OPENER "The desktop's opener"
#endif
