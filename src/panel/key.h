// The front-panel key, a GPIO value file read from its start.
#pragma once

#include <cstdint>

constexpr const char* KEY_FILE = "/sys/class/gpio/gpio51/value";

extern int key_fd;
// The character last read by read_key ('0' or '1' for the GPIO level), 0 before any read.
extern uint8_t key_value;

int open_key();
void close_key();
// Reads the key's level into key_value; 1 when a byte was read, -1 otherwise.
int read_key();

// Puts the key's globals back to their values at program start (nothing is closed).
void key_reset_globals();
