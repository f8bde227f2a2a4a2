/*
 * Scans the configuration text line by line, keeps the name in globals, and paints those globals
 * on the panel on request. read_config hands a line holding the key to take_name and then judges
 * the type from Conf, so the copy has to come before the check. display_arguments shows whatever
 * was stored last, a rejected name included.
 */
#include "util/config.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "panel/lcd.h"
#include "platform/platform.h"

char Conf[CONF_BYTES] = {};
int32_t gName_len = 0;
uint8_t gHashBoard_Q7 = 0;

namespace {

constexpr std::string_view kNameKey = "Name=";

// A line whose first or second character is '#' is a comment.
bool is_comment(const char* line) {
    return line[0] == '#' || (line[0] != '\0' && line[1] == '#');
}

// Copies the value that follows "Name=" up to the line end (or the end of what was read)
// into Conf, cut after CONF_NAME_MAX characters.
void take_name(const char* value) {
    uint32_t len = 0;
    // The length test comes first, so index 63 stays free for the terminator.
    while (len < CONF_NAME_MAX && value[len] != '\0' && value[len] != '\n' && value[len] != '\r') {
        Conf[len] = value[len];
        ++len;
    }
    Conf[len] = '\0';
    gName_len = static_cast<int32_t>(len);
}

}  // namespace

int read_config() {
    plat_file* file = plat_fopen(CONFIG_FILE, "r");
    if (file == nullptr) {
        printf("\n!!! %s: open %s failed\n\n", __func__, CONFIG_FILE);
        return -1;
    }
    char line[CONFIG_LINE_BYTES];
    int result = 0;
    while (plat_fgets(line, CONFIG_LINE_BYTES, file) != nullptr) {
        if (is_comment(line)) {
            continue;
        }
        // The key may stand anywhere in the line: "BoardName=Q7x" also yields the name "Q7x".
        const char* key = strstr(line, kNameKey.data());
        if (key == nullptr) {
            continue;
        }
        take_name(key + kNameKey.size());
        gHashBoard_Q7 = 0;
        // An empty value leaves Conf[0] zero, so it is rejected like a wrong type.
        if (Conf[0] == 'Q' && Conf[1] == '7') {
            gHashBoard_Q7 = 1;
            printf("\n---%s: gHashBoard_Q7\n\n", __func__);
            continue;
        }
        printf("\n---%s: Please check Board name in Config.ini\n\n", __func__);
        result = -1;
        break;
    }
    plat_fclose(file);
    return result;
}

void display_arguments() {
    if (lcd_fd <= 0) {
        return;
    }
    uint8_t frame[LCD_FRAME_BYTES];
    memset(frame, ' ', sizeof frame);
    uint32_t len = 0;
    if (gName_len > 0) {
        len = static_cast<uint32_t>(gName_len);
    }
    // gName_len is a writable global; this bound keeps the memcpy inside Conf.
    if (len > CONF_NAME_MAX) {
        len = CONF_NAME_MAX;
    }
    memcpy(frame, Conf, len);
    plat_lseek(lcd_fd, 0, SEEK_SET);
    plat_write(lcd_fd, frame, sizeof frame);
}

void config_reset_globals() {
    memset(Conf, 0, sizeof Conf);
    gName_len = 0;
    gHashBoard_Q7 = 0;
}
