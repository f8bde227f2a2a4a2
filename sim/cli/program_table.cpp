/*
 * Ties each name that --program accepts to its entry function through one constant table; the
 * lookup and the printed list of names both walk that table, so a row added there reaches both, in
 * table order.
 */
#include "cli/program_table.h"

#include "run/board_test.h"
#include "run/upgrade.h"
#include "station/station.h"

namespace sim {

namespace {
constexpr Program kPrograms[] = {
    {"upgrade", "q7-upgrade", q7_upgrade_main},
    {"board-test", "q7-board-test", q7_board_test_main},
    {"station", "q7-station", q7_station_main},
};
}  // namespace

const Program* find_program(const std::string& name) {
    for (const Program& p : kPrograms) {
        if (name == p.name) {
            return &p;
        }
    }
    return nullptr;
}

std::string program_names() {
    std::string names;
    for (const Program& p : kPrograms) {
        names += (names.empty() ? "" : ", ") + std::string(p.name);
    }
    return names;
}

}  // namespace sim
