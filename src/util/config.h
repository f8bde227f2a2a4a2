// The board configuration file: the name of the hash board this control unit serves, read
// from its "Name=" line, and shown on the front-panel LCD.
#pragma once

#include <cstdint>

constexpr const char* CONFIG_FILE = "/usr/bin/Config.ini";
// One read of the file takes at most CONFIG_LINE_BYTES - 1 characters; a longer line comes in
// several reads, each handled as a line of its own.
constexpr int CONFIG_LINE_BYTES = 1023;
constexpr uint32_t CONF_BYTES = 64;
constexpr uint32_t CONF_NAME_MAX = CONF_BYTES - 1;

// The last board name read, zero-terminated (at most 63 characters).
extern char Conf[CONF_BYTES];
// Characters of the name in Conf, 0 to 63.
extern int32_t gName_len;
// 1 when the last name read starts with "Q7", 0 otherwise.
extern uint8_t gHashBoard_Q7;

// Reads the board name from CONFIG_FILE. Every name line replaces Conf and gName_len and sets
// gHashBoard_Q7; the first name not of the Q7 type stops the reading. Returns 0 when the file
// was read to its end (also without any name line), -1 when a name was rejected or the file
// could not be opened (Conf, gName_len and gHashBoard_Q7 then keep their values).
int read_config();

// Sends a frame with the board name at the start of line 0 and spaces elsewhere to the LCD,
// when it is open. The frame lcd_output is left as it is.
void display_arguments();

// Puts the configuration's globals back to their values at program start.
void config_reset_globals();
