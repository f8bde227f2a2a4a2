// Cyclic redundancy checks over byte buffers: a 5-bit CRC over a bit count, CRC-16/MODBUS
// (table-driven) and CRC-8/SMBUS. Stateless, allocation-free and safe on any thread.
#pragma once

#include <array>
#include <cstdint>

// CRC-16/MODBUS lookup tables, indexed by (lo XOR data byte): `chCRCHTalbe` gives the byte
// folded into the next low byte, `chCRCLTalbe` the next high byte.
extern const std::array<uint8_t, 256> chCRCHTalbe;
extern const std::array<uint8_t, 256> chCRCLTalbe;

// Polynomial 0x05, initial value 0x1F, most significant bit first, no reflection, no final
// XOR. Covers `bits` bits: whole bytes, then the top bits of a last partial byte. 0 to 31.
uint8_t CRC5(const uint8_t* data, uint8_t bits);

// CRC-16/MODBUS over `len` bytes: high register byte in bits 15-8, low byte (sent first in a
// Modbus frame) in bits 7-0.
uint16_t CRC16(const uint8_t* data, uint16_t len);

// CRC-8/SMBUS (polynomial 0x07, initial value 0, no reflection, no final XOR).
uint8_t CRC8(const uint8_t* data, uint8_t len);
