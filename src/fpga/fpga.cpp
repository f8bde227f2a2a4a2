/*
 * Maps the FPGA's register window and its memory from two device files and gives the rest of the
 * program word access to the registers. The descriptors and mappings live in four globals that
 * quarvel_axi_init fills and quarvel_axi_close releases. The init handshake, fan and baud
 * functions all go through read_axi_fpga and write_axi_fpga, which use the mapped window, so
 * quarvel_axi_init has to succeed before them.
 */
#include "fpga/fpga.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

// 0 stands for "not open" in both descriptors, and a failed open leaves a negative value;
// quarvel_axi_close closes only values above 0.
int fpga_fd = 0;
volatile uint32_t* axi_fpga_addr = nullptr;
int fd_fpga_mem = 0;
void* fpga_mem_addr = nullptr;

namespace {

// Pointers are printed through "%x": their low 32 bits, exact on the 32-bit control unit.
unsigned int low32(const volatile void* p) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

// The system's reason for a failed open or mapping, on a line after the failure's own.
void say_reason(const char* caller, const char* device, int error) {
    printf("!!! %s: %s: %s\n", caller, device, strerror(error));
}

}  // namespace

// Returns 0, or -1 at the first step that fails. Nothing is undone on failure: what was already
// opened or mapped stays in the globals, where quarvel_axi_close finds it.
int quarvel_axi_init() {
    fpga_fd = plat_open(FPGA_WINDOW_DEVICE, O_RDWR);
    if (fpga_fd < 0) {
        printf("/dev/axi_fpga_dev open failed. fd = %d\n", fpga_fd);
        say_reason(__func__, FPGA_WINDOW_DEVICE, errno);
        return -1;
    }
    void* window = plat_mmap(fpga_fd, FPGA_WINDOW_BYTES);
    if (window == PLAT_MAP_FAILED) {
        printf("mmap axi_fpga_addr failed. axi_fpga_addr = 0x%x\n", low32(window));
        say_reason(__func__, FPGA_WINDOW_DEVICE, errno);
        return -1;
    }
    // Must be set before the mode register is read below, because read_axi_fpga goes through this
    // pointer.
    axi_fpga_addr = static_cast<volatile uint32_t*>(window);
    printf("mmap axi_fpga_addr = 0x%x\n", low32(window));
    printf("axi_fpga_addr data = 0x%x\n",
           static_cast<unsigned int>(read_axi_fpga(FPGA_REG_MODE)) & 0xFFFFu);

    fd_fpga_mem = plat_open(FPGA_MEM_DEVICE, O_RDWR);
    if (fd_fpga_mem < 0) {
        printf("/dev/fpga_mem open failed. fd_fpga_mem = %d\n", fd_fpga_mem);
        say_reason(__func__, FPGA_MEM_DEVICE, errno);
        return -1;
    }
    void* mem = plat_mmap(fd_fpga_mem, FPGA_MEM_BYTES);
    if (mem == PLAT_MAP_FAILED) {
        printf("mmap fpga_mem_addr failed. fpga_mem_addr = 0x%x\n", low32(mem));
        say_reason(__func__, FPGA_MEM_DEVICE, errno);
        return -1;
    }
    fpga_mem_addr = mem;
    printf("mmap fpga_mem_addr = 0x%x\n", low32(mem));
    return 0;
}

// Releases what quarvel_axi_init established; each resource is forgotten once released, so
// a second close releases nothing twice.
void quarvel_axi_close() {
    printf("\n\n--- %s\n", __func__);
    if (axi_fpga_addr != nullptr) {
        if (plat_munmap(const_cast<uint32_t*>(axi_fpga_addr), FPGA_WINDOW_BYTES) != 0) {
            puts("munmap failed!");
        }
        axi_fpga_addr = nullptr;
    }
    if (fpga_mem_addr != nullptr) {
        if (plat_munmap(fpga_mem_addr, FPGA_MEM_BYTES) != 0) {
            puts("munmap failed!");
        }
        fpga_mem_addr = nullptr;
    }
    if (fpga_fd > 0) {
        plat_close(fpga_fd);
        fpga_fd = 0;
    }
    if (fd_fpga_mem > 0) {
        plat_close(fd_fpga_mem);
        fd_fpga_mem = 0;
    }
}

// The register word comes back signed, so a set bit 31 makes the result negative; init_fpga_within
// relies on this. The index is not checked here.
int read_axi_fpga(int reg) {
    return static_cast<int>(plat_reg_read(axi_fpga_addr, static_cast<uint32_t>(reg)));
}

void write_axi_fpga(int reg, int value) {
    plat_reg_write(axi_fpga_addr, static_cast<uint32_t>(reg), static_cast<uint32_t>(value));
}

void init_fpga() {
    init_fpga_within(0);
}

int init_fpga_within(uint32_t seconds) {
    constexpr uint64_t kNsPerUs = 1000;
    write_axi_fpga(FPGA_REG_INIT, static_cast<int>(FPGA_INIT_START));
    // Widened to 64 bits before multiplying: 5 s is 5,000,000,000 ns, which no longer fits in 32
    // bits.
    const uint64_t deadline =
        seconds == 0 ? 0 : plat_monotonic_ns() + uint64_t{seconds} * 1000 * 1000 * kNsPerUs;
    // Negative means bit 31 is still set. The register is read before the deadline is tested, so
    // an init that finishes right at the bound still succeeds.
    while (read_axi_fpga(FPGA_REG_INIT) < 0) {
        uint32_t pause_us = FPGA_INIT_POLL_US;
        if (deadline != 0) {
            // The poll in which the bound runs out is cut to what is left of it; the register
            // is read once more at the bound itself.
            const uint64_t now = plat_monotonic_ns();
            if (now >= deadline) {
                printf("\n!!! %s: the FPGA did not finish its init within %u s\n\n", __func__,
                       seconds);
                return -1;
            }
            // Rounded up so the pause does not end short of the deadline: 2,500 ns left gives 3
            // us, not 2.
            const uint64_t left_us = (deadline - now + kNsPerUs - 1) / kNsPerUs;
            if (left_us < pause_us) {
                pause_us = static_cast<uint32_t>(left_us);
            }
        }
        plat_usleep(pause_us);
    }
    // Comes on top of the bound, and only after success.
    plat_usleep(FPGA_INIT_SETTLE_US);
    return 0;
}

void set_fan_control(int value) {
    write_axi_fpga(FPGA_REG_FAN_PWM, value);
}

// An unsupported rate prints a line and leaves the register as it was.
void set_fpga_baud(int baud) {
    switch (baud) {
        case 120192:
            write_axi_fpga(FPGA_REG_BAUD, FPGA_BAUD_120192_SELECT);
            break;
        case 961538:
            write_axi_fpga(FPGA_REG_BAUD, FPGA_BAUD_961538_SELECT);
            break;
        default:
            printf("\n--- %s: Don't support %d baud!!!\n\n", __func__, baud);
            break;
    }
}

// Call quarvel_axi_close first if anything is still open, since the handles are lost here.
void fpga_reset_globals() {
    fpga_fd = 0;
    axi_fpga_addr = nullptr;
    fd_fpga_mem = 0;
    fpga_mem_addr = nullptr;
}
