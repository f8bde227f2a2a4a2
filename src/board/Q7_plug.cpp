/*
 * Looks the board's identification word up in the connector table and copies a match into the
 * selection globals.
 */
#include "board/Q7_plug.h"

#include <cstdio>

#include "fpga/fpga.h"
#include "run/global.h"

int Q7_check_chain() {
    const uint32_t id = static_cast<uint32_t>(read_axi_fpga(FPGA_REG_BOARD_ID));
    const Q7_connector* c = Q7_connector_of_id(id);
    // An unknown word leaves the previous selection in place.
    if (c != nullptr) {
        gUart1 = c->uart1;
        gUart2 = c->uart2;
        gWhich_port = c->which_port;
        gI2c = c->i2c;
        printf("\n--- %s, We use %s: Uart %d, Uart %d, I2c %d\n\n", __func__, c->name, gUart1,
               gUart2, gI2c);
    }
    return 0;
}
