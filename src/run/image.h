// The firmware image as a program that flashes chips finds it at its start (q7-upgrade, and
// q7-station with --upgrade), checked before anything is powered.
#pragma once

#include "output/result_file.h"

// Reads the image at TQ7251_UPGRADE_FILE whole: it must be a regular file, not empty, of at
// most TQ7251_UPGRADE_MAX_BYTES. 0 with *image filled (path, size, SHA-256); or -1 with *image
// saying it was not read and *why the reason in a few words ("it does not exist", "it is
// empty", the system's reason ...). Prints nothing.
int Q7_read_image(Q7_result_image* image, const char** why);

// Says what Q7_read_image found, once the program is started: the image's path, size and
// SHA-256 on standard output; or, for `why` not null, one line on standard error naming the
// path and why it cannot be used.
void Q7_report_image(const char* program, const char* run_name, const Q7_result_image& image,
                     const char* why);
