// Detection of the connector (J2, J3 or J4) that carries the hash board, and the table of the
// three connectors that everything else reads its channels and names from.
#pragma once

#include <array>
#include <cstdint>

struct Q7_connector {
    const char* name;  // "J2", "J3", "J4"
    uint32_t id;       // identification word of a board on it
    uint8_t uart1;     // its two channels
    uint8_t uart2;
    uint8_t which_port;  // its power-enable bit
    uint8_t i2c;
};

inline constexpr std::array<Q7_connector, 3> Q7_connectors = {{
    {"J2", 0x01000302u, 1, 8, 1, 0},
    {"J3", 0x02000C04u, 2, 10, 2, 1},
    {"J4", 0x04003008u, 3, 12, 4, 2},
}};

// The connector whose board carries `channel`, or null.
constexpr const Q7_connector* Q7_connector_of_channel(uint8_t channel) {
    for (const Q7_connector& c : Q7_connectors) {
        if (channel == c.uart1 || channel == c.uart2) {
            return &c;
        }
    }
    return nullptr;
}

// The connector of identification word `id`, or null for any other word.
constexpr const Q7_connector* Q7_connector_of_id(uint32_t id) {
    for (const Q7_connector& c : Q7_connectors) {
        if (id == c.id) {
            return &c;
        }
    }
    return nullptr;
}

// The connector with power-enable bit `which_port` (gWhich_port), or null.
constexpr const Q7_connector* Q7_connector_of_port(uint8_t which_port) {
    for (const Q7_connector& c : Q7_connectors) {
        if (which_port == c.which_port) {
            return &c;
        }
    }
    return nullptr;
}

// Sets the port selection from the identification word; returns 0.
int Q7_check_chain();
