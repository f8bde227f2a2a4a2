/*
 * Reads the board's identification word and copies the matching connector's row into the port
 * selection.
 */
#include "run/plug.h"

#include <cstdio>

#include "fpga/fpga.h"
#include "run/global.h"

namespace {

constexpr uint32_t kBoardIdJ2 = 0x01000302u;
constexpr uint32_t kBoardIdJ3 = 0x02000C04u;
constexpr uint32_t kBoardIdJ4 = 0x04003008u;

struct Connector {
    uint32_t id;
    uint8_t uart1;
    uint8_t uart2;
    uint8_t which_port;
    uint8_t i2c;
    const char* message;
};

constexpr Connector kConnectors[] = {
    {kBoardIdJ2, 1, 8, 1, 0, "\n--- %s, We use J2: Uart %d, Uart %d, I2c %d\n\n"},
    {kBoardIdJ3, 2, 10, 2, 1, "\n--- %s, We use J3: Uart %d, Uart %d, I2c %d\n\n"},
    {kBoardIdJ4, 3, 12, 4, 2, "\n--- %s, We use J4: Uart %d, Uart %d, I2c %d\n\n"},
};

}  // namespace

int Q7_check_chain() {
    const uint32_t id = static_cast<uint32_t>(read_axi_fpga(FPGA_REG_BOARD_ID));
    // The three identification words differ, so at most one row matches: 0x02000C04 selects
    // channels 2 and 10, power bit 2 and I2C index 1. With no match the selection keeps what it
    // held, so it has to be zero beforehand to mean no board.
    for (const Connector& c : kConnectors) {
        if (id == c.id) {
            gUart1 = c.uart1;
            gUart2 = c.uart2;
            gWhich_port = c.which_port;
            gI2c = c.i2c;
            printf(c.message, __func__, gUart1, gUart2, gI2c);
        }
    }
    return 0;
}
