// Detection of the connector (J2, J3 or J4) that carries the hash board.
#pragma once

#include <cstdint>

// Sets the port selection from the identification word; returns 0.
int Q7_check_chain();
