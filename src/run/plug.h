// Detection of the connector (J2, J3 or J4) that carries the hash board.
#pragma once

#include <cstdint>

constexpr uint32_t BOARD_ID_J2 = 0x01000302u;
constexpr uint32_t BOARD_ID_J3 = 0x02000C04u;
constexpr uint32_t BOARD_ID_J4 = 0x04003008u;

// Sets the port selection from the identification word; returns 0.
int Q7_check_chain();
