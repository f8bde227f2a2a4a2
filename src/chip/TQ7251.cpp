#include "chip/TQ7251.h"

std::atomic<int32_t> TQ7251_ack_record[TQ7251_CHANNELS][TQ7251_CHIPS][TQ7251_COMMANDS] = {};
std::atomic<int32_t> TQ7251_temperature[TQ7251_TEMPERATURES] = {};
