// What kivio does differently on each platform: the environment, local time, stop
// requests (signals, console control events) and the state of standard output.
#pragma once

#include <cstdint>
#include <ctime>

// Sets an environment variable for this process, read by the modules it loads later.
bool KivioSetEnv(const char* name, const char* value);

// The local time of a moment given in seconds since 1970; false when the platform has none.
bool KivioLocalTime(int64_t unixSeconds, std::tm* out);

// From now on a stop request (Ctrl-C, SIGTERM, SIGHUP; Ctrl-Break or closing the console
// on Windows) only sets a flag that the loops of watch and read look at.
void KivioCatchStopRequests();
bool KivioStopRequested();
// Called once the loop that was asked to stop has finished its closing output.
void KivioStopDone();

// True when standard output is a pipe whose reading end is gone, so that a quiet watch
// ends when its reader does, not only at its next line.
bool KivioStdoutGone();
// Whether a failed write (with this errno) met a pipe that nobody reads any more.
bool KivioBrokenPipe(int error);

// Prepares the console, where there is one, for the UTF-8 that kivio prints.
void KivioSetupConsole();
