/*
 * Keeps one descriptor on the key's value file and rereads it in place, so read_key yields a level
 * only after open_key has succeeded.
 */
#include "panel/key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

int key_fd = 0;
uint8_t key_value = 0;

int open_key() {
    key_fd = plat_open(KEY_FILE, O_RDONLY | O_NONBLOCK);
    if (key_fd < 0) {
        puts("open key failed!!!");
    }
    return key_fd;
}

void close_key() {
    if (key_fd > 0) {
        plat_close(key_fd);
        key_fd = -1;
    }
    puts("key closed!!!");
}

int read_key() {
    if (key_fd > 0) {
        // The previous read left the offset past the character; without going back to 0 the next
        // read would find end of file.
        plat_lseek(key_fd, 0, SEEK_SET);
        uint8_t level = 0;
        if (plat_read(key_fd, &level, 1) == 1) {
            key_value = level;
            return 1;
        }
    }
    printf("%s: can't read out key value\n", __func__);
    return -1;
}

void key_reset_globals() {
    key_fd = 0;
    key_value = 0;
}
